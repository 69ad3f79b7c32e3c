#pragma once
// Watches the core's traffic counters while connected. When data goes out and nothing comes
// back, or the latency probe reports the link down, it enters an offline mode: it probes every
// step, asks the automatic group to choose again now and then, and once the link answers drops
// all open connections so that programs reconnect through the working link.
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "core/ping.h"

namespace tarn {

struct WatchdogOps {
  std::function<QCoro::Task<std::optional<Totals>>()> totals;
  std::function<QCoro::Task<bool>()> probe;
  std::function<QCoro::Task<>()> flushConnections;
  std::function<QCoro::Task<>()> recheckAuto;
};

class Watchdog {
 public:
  static constexpr std::chrono::milliseconds kInterval{2000};

  explicit Watchdog(WatchdogOps ops, std::chrono::milliseconds interval = kInterval);

  void start();
  void stop();
  void reportDown();
  QCoro::Task<> step();

  bool running() const { return _timer.isActive(); }
  bool offline() const { return _offline; }
  int stalls() const { return _stalls; }
  int offlineTicks() const { return _offlineTicks; }

 private:
  QCoro::Task<> _trafficCheck();
  QCoro::Task<> _offlineCheck();
  void _enterOffline();

  WatchdogOps ops_;
  QTimer _timer;
  bool _busy = false;
  std::optional<Totals> _last;
  int _stalls = 0;
  bool _offline = false;
  int _offlineTicks = 0;
};

}  // namespace tarn
