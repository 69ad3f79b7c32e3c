#pragma once
// Hands a downloaded installer to the service for verified installation.
#include <QString>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarn {

class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  // The build variant to ask the update manifest for; none for the standard build.
  virtual std::optional<QString> abi() = 0;
  // True once the installer has been handed over.
  virtual QCoro::Task<bool> install(QString file) = 0;
};

}  // namespace tarn
