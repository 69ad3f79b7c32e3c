#pragma once
// The core supervisor: starts and stops the core through the service, waits until the core's
// control port answers, watches the service while the core runs and turns the core's log into
// a message for the user.
#include <QTimer>
#include <chrono>
#include <memory>

#include "core/vpn_core.h"
#include "core/win_service.h"
#include "tarn/settings.h"

namespace tarn {

struct CoreTimings {
  std::chrono::milliseconds watchInterval{3000};
  std::chrono::milliseconds startDeadline{20000};
  std::chrono::milliseconds portPause{250};
  std::chrono::milliseconds connectTimeout{2000};
};

class WindowsCore : public VpnCore {
  Q_OBJECT
 public:
  explicit WindowsCore(const Settings& settings, std::unique_ptr<WinService> service = nullptr,
                       CoreTimings timings = {});

  CoreState state() const override { return state_; }
  void setApiPort(int port) override { apiPort = port; }
  QCoro::Task<> prepare() override;
  QCoro::Task<> start(QByteArray config) override;
  QCoro::Task<> stop() override;
  QCoro::Task<bool> takeOver() override;
  QCoro::Task<QString> lastLog() override;

  // The user's message for a core log: the first matching row of a fixed table.
  static QString _explain(const QString& log);

  WinService& service() { return *_service; }
  int apiPort = 0;

 private:
  void _set(CoreState next);
  QCoro::Task<> _watchTick();
  QCoro::Task<bool> _portOpen();
  QString _notRunningMessage() const;

  std::unique_ptr<WinService> _service;
  CoreTimings timings_;
  std::string vendorSite_;
  CoreState state_ = CoreState::stopped;
  QTimer _watch;
  QString _lastError;
};

}  // namespace tarn
