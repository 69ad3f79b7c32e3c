#pragma once
// Runs a task to its end in a nested event loop and hands back its result or rethrows its
// exception (QCoro::waitFor of this QCoro version never returns when the task throws).
#include <QEventLoop>
#include <exception>
#include <optional>
#include <qcoro/qcorotask.h>
#include <type_traits>

namespace tarn::testing {
namespace detail {

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>& result,
                    std::exception_ptr& error, bool& done, QEventLoop& loop) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      result = true;
    } else {
      result = co_await task;
    }
  } catch (...) {
    error = std::current_exception();
  }
  done = true;
  loop.quit();
}

}  // namespace detail

template <typename T>
T wait(QCoro::Task<T>&& task) {
  QEventLoop loop;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr error;
  bool done = false;
  detail::drive<T>(std::move(task), result, error, done, loop);
  if (!done) loop.exec();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace tarn::testing
