/*
 * Runs a periodic step on a QTimer that either compares traffic totals or, while offline, probes
 * the link. The ops callbacks supply totals, probes, connection flushing and the automatic
 * recheck.
 */
#include "core/watchdog.h"

namespace tarn {

Watchdog::Watchdog(WatchdogOps ops, std::chrono::milliseconds interval) : ops_(std::move(ops)) {
  _timer.setInterval(interval);
  QObject::connect(&_timer, &QTimer::timeout, [this] { step(); });
}

void Watchdog::start() {
  // Stopping first clears the last totals and counters, so a restart begins from a fresh baseline.
  stop();
  _timer.start();
}

void Watchdog::stop() {
  _timer.stop();
  _last.reset();
  _stalls = 0;
  _offlineTicks = 0;
  _offline = false;
}

void Watchdog::reportDown() {
  // Ignored while stopped or already offline.
  if (_timer.isActive() && !_offline) _enterOffline();
}

void Watchdog::_enterOffline() {
  _offline = true;
  _offlineTicks = 1;
}

QCoro::Task<> Watchdog::step() {
  // A tick arriving while the previous step still awaits is dropped, so checks never overlap.
  if (_busy) co_return;
  _busy = true;
  try {
    if (_offline) {
      co_await _offlineCheck();
    } else {
      co_await _trafficCheck();
    }
  } catch (...) {
  }
  // Exceptions from the checks are swallowed above, so this reset always runs.
  _busy = false;
}

QCoro::Task<> Watchdog::_trafficCheck() {
  auto now = co_await ops_.totals();
  if (!now) co_return;
  auto previous = std::exchange(_last, now);
  // The first reading only sets the baseline.
  if (!previous) co_return;
  // Counters that went down belong to a restarted core: no verdict.
  if (now->uploadTotal < previous->uploadTotal || now->downloadTotal < previous->downloadTotal) co_return;
  bool stalled = now->uploadTotal > previous->uploadTotal && now->downloadTotal == previous->downloadTotal;
  _stalls = stalled ? _stalls + 1 : 0;
  // Two stalled comparisons in a row, that is three readings, trigger a probe; the count restarts
  // after it either way.
  if (_stalls < 2) co_return;
  _stalls = 0;
  const bool answered = co_await ops_.probe();
  if (!answered) _enterOffline();
}

QCoro::Task<> Watchdog::_offlineCheck() {
  const bool answered = co_await ops_.probe();
  if (answered) {
    _offline = false;
    _offlineTicks = 0;
    // Dropping the old totals makes the next traffic check start from a new baseline.
    _last.reset();
    co_await ops_.flushConnections();
    co_return;
  }
  ++_offlineTicks;
  // The first offline step, then every 5 steps (every 10 seconds at the normal pace).
  if (_offlineTicks % 5 == 2) co_await ops_.recheckAuto();
}

}  // namespace tarn
