#pragma once
// Waits for a task at most a given time. The task itself runs on when the time is up; its
// late result is dropped.
#include <QObject>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

namespace tarn {

class DeadlineSignal : public QObject {
  Q_OBJECT
 signals:
  void finished();
};

namespace detail {

template <typename T>
struct DeadlineState {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  DeadlineSignal signal;
};

template <typename T>
QCoro::Task<> runInto(QCoro::Task<T> task, std::shared_ptr<DeadlineState<T>> state) {
  try {
    state->value = co_await task;
  } catch (...) {
    state->error = std::current_exception();
  }
  state->done = true;
  emit state->signal.finished();
}

}  // namespace detail

// The task's value, or none when `limit` passed first; the task's exception is rethrown.
template <typename T>
QCoro::Task<std::optional<T>> withDeadline(QCoro::Task<T> task, std::chrono::milliseconds limit) {
  auto state = std::make_shared<detail::DeadlineState<T>>();
  detail::runInto<T>(std::move(task), state);
  if (!state->done) co_await qCoro(&state->signal, &DeadlineSignal::finished, limit);
  if (!state->done) co_return std::nullopt;
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->value);
}

}  // namespace tarn
