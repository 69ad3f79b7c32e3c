// Bringing the connection up and down, and holding it up.
#include <QTimer>

#include "core/config_patch.h"
#include "core/controller.h"

namespace tarn {

namespace {

// Used when the subscription is gone after a refresh, or is neither active nor in grace.
const QString kEnded = QStringLiteral("Подписка закончилась. Продлите её в боте — подключение включится само.");
const QString kNoServers = QStringLiteral("Серверы сейчас обновляются. Попробуйте через минуту.");

}  // namespace

// Covers the gap before the core reports starting. During prepare() the state is still stopped but
// busy is set, so this is already true.
bool TarnController::connecting() const {
  return state == CoreState::starting || (busy && state != CoreState::running);
}

QCoro::Task<> TarnController::connect() {
  // Ignored without a subscription, or while another connect, disconnect or refresh holds busy.
  if (!subscription || busy) co_return;
  _wantConnected = true;
  busy = true;
  error.reset();
  emit changed();
  try {
    // A stale record is refreshed first. For example, one updated 10 minutes ago with a 5-minute
    // interval is fetched again before connecting.
    if (nowMs() - subscription->updatedAt > subscription->updateInterval) {
      _connectRefreshing = true;
      co_await _maybeRefresh(true);  // swallows its own failures
      _connectRefreshing = false;
    }
    // The refresh can remove the subscription, so it is checked again here.
    if (!subscription) throw CoreException(kEnded);
    // A copy, so a refresh finishing during the awaits below cannot change the configuration in
    // use.
    const Subscription current = *subscription;
    if (!current.active() && !current.inGrace()) throw CoreException(kEnded);
    if (!current.hasServers()) throw CoreException(kNoServers);
    co_await _core->prepare();
    // The tag comes from the preferences, the server groups and the known delays. It is then
    // patched in with this run's port and secret, and with the tunnel named.
    const std::string tag = pickTag(prefs, serverGroups(current.config), delays);
    Json config = prepareConfig(current.config, _apiPort, _apiSecret, tag, true);
    QByteArray text = QByteArray::fromStdString(config.dump());
    co_await _core->start(std::move(text));
  } catch (const CoreException& e) {
    _wantConnected = false;
    error = e.message;
    _endBusy();
    co_return;
  } catch (...) {
    _endBusy();
    throw;
  }
  _endBusy();
}

// Clearing _wantConnected first keeps the coming stopped state from scheduling an automatic retry.
QCoro::Task<> TarnController::disconnect() {
  _wantConnected = false;
  busy = true;
  emit changed();
  try {
    co_await _core->stop();
  } catch (...) {
    _endBusy();
    throw;
  }
  _endBusy();
}

// Connects when the core is stopped and nothing is starting. Otherwise, whether it is running or
// connecting, it disconnects.
QCoro::Task<> TarnController::toggle() {
  if (state != CoreState::running && !connecting()) {
    co_await connect();
  } else {
    co_await disconnect();
  }
}

// The new ping epoch discards probe results that belong to the old connection.
QCoro::Task<> TarnController::reconnect() {
  _resetPing();
  emit changed();
  co_await _restart();
}

// _restarting covers the stop so that _onCoreState does not schedule a retry. If the stop throws,
// the flag is cleared and no connect follows.
QCoro::Task<> TarnController::_restart() {
  _restarting = true;
  try {
    co_await _core->stop();
  } catch (...) {
    _restarting = false;
    throw;
  }
  _restarting = false;
  _wantConnected = true;
  co_await connect();
}

void TarnController::_onCoreState(CoreState next) {
  // The previous state is kept so that a drop from running can be told apart from a failed start.
  const CoreState previous = std::exchange(state, next);
  if (next == CoreState::running) {
    // Set only once per connection and cleared on stop, so the time counts from the first running.
    if (!connectedSince) connectedSince = nowMs();
    _reconnectAttempts = 0;
    _startPolling();
  } else if (next == CoreState::stopped) {
    connectedSince.reset();
    currentTag.reset();
    _resetPing();
    _pollTimer.reset();
    _pingTimer.reset();
    _watchdog().stop();
    // Retries only an unexpected drop from running while a connection is wanted, and at most three
    // times. The waits are one, two and three steps: 2 s, 4 s and 6 s by default. Reaching running
    // resets the count.
    if (_wantConnected && previous == CoreState::running && !busy && !_restarting && _reconnectAttempts < 3) {
      const int n = _reconnectAttempts++;
      QTimer::singleShot(_timings.reconnectStep * (n + 1), this, [this] { _retryAfterDrop(); });
    }
  }
  emit changed();
}

QCoro::Task<> TarnController::_retryAfterDrop() {
  // Checked again, because the user may have disconnected, or the core restarted, during the wait.
  if (_wantConnected && state == CoreState::stopped) co_await connect();
}

void TarnController::_startPolling() {
  // Replaces any earlier poll timer, which stops it.
  _pollTimer = std::make_unique<QTimer>();
  _pollTimer->setInterval(_timings.pollInterval);
  QObject::connect(_pollTimer.get(), &QTimer::timeout, this, [this] { _pollServer(); });
  _pollTimer->start();
  _watchdog().start();
  _resetPing();
  _startPinger();
  // Not awaited. The first pass runs while the timers are already going.
  _startedPass();
}

// The first look at a fresh connection: the selection, a probe, the server in use, all latencies.
QCoro::Task<> TarnController::_startedPass() {
  co_await _applySelection();
  co_await pingNow();
  co_await _pollServer();
  co_await testDelays();
}

}  // namespace tarn
