// Subscription refresh: the user's refresh and the background one.
#include "core/controller.h"

namespace tarn {
namespace {

const QString kRefreshedInfo = QStringLiteral("Обновлено");
const QString kSaveFailedMessage = QStringLiteral("Не удалось сохранить подписку на диск.");

}  // namespace

// A fetch answers for the link it was asked about; when the user signed out or took another
// link while it ran, its record is dropped rather than undoing that.
bool TarnController::_stillCurrent(const std::string& url) const { return subscription && subscription->url == url; }

QCoro::Task<> TarnController::refresh() {
  busy = true;
  error.reset();
  emit changed();
  if (subscription) {
    const std::string url = subscription->url;
    try {
      Subscription fresh = co_await _fetch(url);
      if (_stillCurrent(url)) {
        subscription = std::move(fresh);
        try {
          co_await _save();
          info = kRefreshedInfo;
        } catch (const std::exception&) {
          // The fresh record stays in memory; only the file is behind.
          error = kSaveFailedMessage;
        }
      }
    } catch (const SubscriptionException& e) {
      error = e.message;
    }
  }
  _endBusy();
}

QCoro::Task<> TarnController::_maybeRefresh(bool force) {
  // connect holds busy itself while it waits for this refresh.
  if (!subscription || (busy && !_connectRefreshing)) co_return;
  if (!force && nowMs() - subscription->updatedAt < subscription->updateInterval) co_return;
  try {
    const std::string url = subscription->url;
    Subscription fresh = co_await _fetch(url);
    if (!_stillCurrent(url)) co_return;
    const bool changedConfig = fresh.config.dump() != subscription->config.dump();
    subscription = std::move(fresh);
    try {
      co_await _save();
    } catch (...) {
      emit changed();  // the record in memory is new even though the file is not
      throw;
    }
    emit changed();
    if (changedConfig && state == CoreState::running) co_await _restart();
    const bool ended = subscription && !subscription->canConnect();
    if (ended && state == CoreState::running) co_await disconnect();
  } catch (...) {
    // Background refresh: silent; the next tick tries again.
  }
}

}  // namespace tarn
