#pragma once
// The cancellable context `serve` runs under: one-way, set by the service manager's stop, a
// console's Ctrl+C or a test. A mutex and a condition variable on purpose: std::stop_token's
// callbacks wait on an atomic, and MinGW's libstdc++ 12 implements that wait (without futexes)
// with a wake-up that can be lost, so a stop could hang the service for ever.
#include <condition_variable>
#include <mutex>

namespace tarn::service {

class Context {
 public:
  void cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  bool cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  // Blocks until the context is cancelled or `done()` holds. `done` is checked under the
  // context's lock; whoever makes it true calls `wake()` afterwards.
  template <class Predicate>
  void waitUntil(Predicate done) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancelled_ || done(); });
  }

  void wake() {
    { std::lock_guard lock(mu_); }  // a waiter is either before its check or inside wait
    cv_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;
};

}  // namespace tarn::service
