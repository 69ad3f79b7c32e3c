// Refreshing the stored subscription.
#include "core/controller.h"

namespace tarn {

QCoro::Task<> TarnController::refresh() {
  busy = true;
  error.reset();
  emit changed();
  if (subscription) {
    const std::string url = subscription->url;
    try {
      Subscription fresh = co_await _fetch(url);
      subscription = std::move(fresh);
      co_await _save();
      info = QStringLiteral("Обновлено");
    } catch (const SubscriptionException& e) {
      error = e.message;
    } catch (const std::exception& e) {
      // Storing the fresh record failed: it stays in memory, the user learns the file did not take it.
      error = QStringLiteral("Не удалось сохранить подписку: ") + QString::fromUtf8(e.what());
    }
  }
  busy = false;
  emit changed();
}

QCoro::Task<> TarnController::_maybeRefresh(bool force) {
  // connect holds busy itself while it waits for this refresh.
  if (!subscription || (busy && !_connectRefreshing)) co_return;
  if (!force && nowMs() - subscription->updatedAt < subscription->updateInterval) co_return;
  try {
    const std::string url = subscription->url;
    Subscription fresh = co_await _fetch(url);
    const bool changedConfig = !subscription || fresh.config.dump() != subscription->config.dump();
    subscription = std::move(fresh);
    co_await _save();
    emit changed();
    if (changedConfig && state == CoreState::running) co_await _restart();
    const bool ended = subscription && !subscription->canConnect();
    if (ended && state == CoreState::running) co_await disconnect();
  } catch (...) {
    // Background refresh: silent; the next tick tries again.
  }
}

}  // namespace tarn
