#pragma once
// The app's client of tarn-service: finds its port and token in the discovery file and reduces
// the answers of its loopback API to simple results.
#include <QByteArray>
#include <QString>
#include <chrono>
#include <filesystem>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tarn {

struct ServiceTimings {
  std::chrono::milliseconds connectTimeout{2000};
  std::chrono::milliseconds defaultTimeout{10000};
  std::chrono::milliseconds statusTimeout{3000};
  std::chrono::milliseconds startTimeout{30000};
  std::chrono::milliseconds stopTimeout{10000};
  std::chrono::milliseconds updateTimeout{60000};
  std::chrono::milliseconds ensurePause{300};
  int ensureTries = 20;
};

class WinService {
 public:
  explicit WinService(std::filesystem::path infoFile = defaultInfoFile(), ServiceTimings timings = {});
  // The service's discovery file: "service.json" in its data directory.
  static std::filesystem::path defaultInfoFile();

  QCoro::Task<bool> _load();
  // Loaded and answering /status.
  QCoro::Task<bool> _answers();
  struct Answer {
    int status;
    QByteArray body;
  };
  // Throws HttpFailure when the service cannot be reached ("service not running" without a discovery file).
  QCoro::Task<Answer> _call(QByteArray method, QString path, std::optional<QByteArray> body = std::nullopt,
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // "state" of GET /status, or none on any failure.
  QCoro::Task<std::optional<QString>> status();
  // None on success, else the service's "error" code ("start" when it sent none). Transport errors throw.
  QCoro::Task<std::optional<QString>> start(QByteArray config);
  QCoro::Task<> stop();
  QCoro::Task<QString> log();
  QCoro::Task<bool> update(QString path);
  // True once the service answers, starting it through the system's service manager if needed.
  QCoro::Task<bool> ensure();

  std::filesystem::path infoFile;
  std::optional<int> port;
  std::optional<QString> token;

 private:
  ServiceTimings timings_;
};

}  // namespace tarn
