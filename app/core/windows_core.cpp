/*
 * Supervises the core through a WinService. start asks the service to launch the core with a
 * configuration, then probes the core's local control port until it accepts a connection. While
 * the state is running, a repeating timer checks the service's status. Apart from start's switch
 * to running, state changes go through _set, which stops that timer for any other state and emits
 * stateChanged. Failures reach callers as CoreException with a user-facing message, either fixed
 * or picked by _explain from keywords in the core's log.
 */
#include "core/windows_core.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

namespace tarn {

// A null service argument is replaced by a default WinService, so _service is never null
// afterwards.
WindowsCore::WindowsCore(const Settings& settings, std::unique_ptr<WinService> service, CoreTimings timings)
    : _service(service ? std::move(service) : std::make_unique<WinService>()),
      timings_(timings),
      vendorSite_(settings.vendorSite) {
  _watch.setInterval(timings_.watchInterval);
  // Each timeout triggers one status check, and _watchTick ignores ticks outside the running
  // state.
  connect(&_watch, &QTimer::timeout, this, [this] { _watchTick(); });
}

QString WindowsCore::_notRunningMessage() const {
  return QStringLiteral("Не запущена служба Tarn. Скачайте Tarn заново с ") + QString::fromStdString(vendorSite_) +
         QStringLiteral("/app и установите поверх.");
}

void WindowsCore::_set(CoreState next) {
  // Leaving running stops the poll. Only start's success path starts the timer again.
  if (next != CoreState::running) _watch.stop();
  state_ = next;
  emit stateChanged(next);
}

QCoro::Task<> WindowsCore::prepare() {
  const bool running = co_await _service->ensure();
  if (!running) throw CoreException(_notRunningMessage());
}

QCoro::Task<bool> WindowsCore::_portOpen() {
  // Waits on the socket's state, not only for "connected": a refused connection must end the
  // attempt at once instead of after the whole connect time-out.
  QTcpSocket socket;
  // apiPort, given through setApiPort, is narrowed to 16 bits for the connection.
  socket.connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(apiPort));
  const auto deadline = std::chrono::steady_clock::now() + timings_.connectTimeout;
  // The loop continues while the socket is looking up or connecting. Both success and refusal end
  // it at the next state change.
  while (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time shrinks with every wait, so the whole probe is bounded by connectTimeout
    // (2000 ms by default).
    if (left.count() <= 0) break;
    const auto changed = co_await qCoro(&socket, &QAbstractSocket::stateChanged, left);
    // If no state change arrives in the time left, the port counts as not open.
    if (!changed) break;
  }
  const bool open = socket.state() == QAbstractSocket::ConnectedState;
  // The probe only needed to know the port accepts, so the socket is dropped without a graceful
  // close.
  socket.abort();
  co_return open;
}

QCoro::Task<> WindowsCore::start(QByteArray config) {
  // A start while already starting or running returns without effect.
  if (state_ == CoreState::running || state_ == CoreState::starting) co_return;
  _set(CoreState::starting);
  _lastError.clear();
  try {
    std::optional<QString> refusal;
    bool reached = true;
    try {
      // Any exception here, including "service not running" when no discovery file loads, becomes
      // the not-running message.
      refusal = co_await _service->start(std::move(config));
    } catch (const std::exception&) {
      reached = false;
    }
    if (!reached) throw CoreException(_notRunningMessage());
    // The code "config" gets a fixed message. Any other refusal is explained from the core's log.
    if (refusal == QStringLiteral("config"))
      throw CoreException(QStringLiteral("Настройки не подошли к приложению. Обновите Tarn до последней версии."));
    if (refusal) {
      const QString log = co_await _service->log();
      throw CoreException(_explain(log));
    }

    // With the defaults, probing lasts up to 20000 ms, with 250 ms pauses between probes that can
    // each take up to 2000 ms.
    const auto deadline = std::chrono::steady_clock::now() + timings_.startDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      const bool open = co_await _portOpen();
      if (open) {
        // This sets the state without _set but emits the same signal, then starts the watch timer.
        state_ = CoreState::running;
        emit stateChanged(state_);
        _watch.start();
        co_return;
      }
      // A core that has already ended will never open its port.
      const auto status = co_await _service->status();
      // Any status other than "running", including none, stops waiting early instead of spending
      // the rest of the deadline.
      if (status != QStringLiteral("running")) break;
      co_await QCoro::sleepFor(timings_.portPause);
    }
    // The log is read before the stop request, and its text picks the message that is thrown.
    QString log = co_await _service->log();
    co_await _service->stop();
    throw CoreException(_explain(log));
  } catch (const CoreException&) {
    // Both handlers return the state to stopped, so a failed start does not stay in starting.
    if (state_ != CoreState::stopped) _set(CoreState::stopped);
    throw;
  } catch (const std::exception& e) {
    if (state_ != CoreState::stopped) _set(CoreState::stopped);
    // Other exceptions are wrapped with their what() text, so callers see only CoreException.
    throw CoreException(QStringLiteral("Не удалось запустить подключение: ") + QString::fromUtf8(e.what()));
  }
}

QCoro::Task<> WindowsCore::stop() {
  // Even when already stopped, a stop request is still sent, without state changes or signals.
  if (state_ == CoreState::stopped) {
    co_await _service->stop();
    co_return;
  }
  _set(CoreState::stopping);
  co_await _service->stop();
  _set(CoreState::stopped);
}

QCoro::Task<bool> WindowsCore::takeOver() {
  const auto status = co_await _service->status();
  // Only a service reporting "running" is stopped. Any other state, or no answer, returns false.
  if (status != QStringLiteral("running")) co_return false;
  co_await _service->stop();
  co_return true;
}

QCoro::Task<QString> WindowsCore::lastLog() {
  QString log = co_await _service->log();
  // A recorded watch error is placed on its own line above the log.
  if (_lastError.isEmpty()) co_return log;
  co_return _lastError + QLatin1Char('\n') + log;
}

QCoro::Task<> WindowsCore::_watchTick() {
  // State is checked again after the request, because it can change while the status call is
  // pending.
  if (state_ != CoreState::running) co_return;
  auto status = co_await _service->status();
  if (status == QStringLiteral("running")) co_return;
  if (state_ != CoreState::running) co_return;
  // A reply with any non-running state records no error text. Only a missing reply records that
  // the service stopped answering.
  _lastError = status ? QString() : QStringLiteral("Служба Tarn перестала отвечать");
  _set(CoreState::stopped);
}

QString WindowsCore::_explain(const QString& log) {
  // Matching is case-insensitive and the first row wins, so a log containing both "address already
  // in use" and "tun" gets the other-VPN message.
  const QString text = log.toLower();
  static const QString otherVpn =
      QStringLiteral("Мешает другое VPN-приложение. Отключите его и нажмите «Подключить» ещё раз.");
  if (text.contains(QLatin1String("address already in use")) || text.contains(QLatin1String("only one usage")))
    return otherVpn;
  if (text.contains(QLatin1String("wintun")) || text.contains(QLatin1String("tun")))
    return QStringLiteral("Windows не дала создать сетевой адаптер. Перезагрузите компьютер и попробуйте ещё раз.");
  return QStringLiteral("Не удалось подключиться. Попробуйте ещё раз или напишите в поддержку в боте.");
}

}  // namespace tarn
