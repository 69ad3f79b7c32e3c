#pragma once
// The core supervisor as the controller sees it. The service client implements it; tests use a double.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "core/errors.h"

namespace tarn {

enum class CoreState { stopped, starting, running, stopping };

class VpnCore : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  ~VpnCore() override = default;

  virtual CoreState state() const = 0;
  // The loopback port on which the core's control API is awaited after a start.
  virtual void setApiPort(int port) = 0;
  // Makes sure the service answers; throws CoreException otherwise.
  virtual QCoro::Task<> prepare() = 0;
  // Starts the core with this configuration text; returns once it runs, throws CoreException otherwise.
  virtual QCoro::Task<> start(QByteArray config) = 0;
  virtual QCoro::Task<> stop() = 0;
  // Stops a core left running by an earlier run; true when there was one.
  virtual QCoro::Task<bool> takeOver() = 0;
  virtual QCoro::Task<QString> lastLog() = 0;

 signals:
  // Every change of state, in order; listeners get only changes after they connected.
  void stateChanged(tarn::CoreState state);
};

}  // namespace tarn
