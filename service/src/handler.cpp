/*
 * Drives one service run for the service manager. Execute reports start pending, runs serve on a
 * worker thread, reports running, then waits on the ChangeQueue's condition variable for a control
 * request or for serve to end by itself. Stop and shutdown cancel the context and join the worker,
 * interrogate repeats the current status, and any other request is ignored. push is the producer
 * side and shares mu_ and cv_ with Execute.
 */
#include "tarn/service/handler.h"

#include <thread>

namespace tarn::service {

void ChangeQueue::push(ChangeRequest request) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
  }
  cv_.notify_all();
}

std::pair<bool, std::uint32_t> handler::Execute(const std::vector<std::string>&, ChangeQueue& requests,
                                                const std::function<void(ServiceStatus)>& status,
                                                const ServeFunction& serve) {
  ServiceStatus current{ServiceState::startPending, false};
  status(current);

  Context context;
  {
    std::lock_guard lock(requests.mu_);
    // Cleared so that an outcome left from an earlier Execute on the same queue is not taken for
    // this run's end.
    requests.served_.reset();
  }
  std::thread worker([&requests, &serve, &context] {
    auto outcome = serve(context);
    {
      std::lock_guard lock(requests.mu_);
      requests.served_.emplace(std::move(outcome));
    }
    requests.cv_.notify_all();
  });

  current = {ServiceState::running, true};
  status(current);

  std::uint32_t code = 0;
  std::unique_lock lock(requests.mu_);
  for (;;) {
    requests.cv_.wait(lock, [&] { return !requests.requests_.empty() || requests.served_.has_value(); });
    if (!requests.requests_.empty()) {
      ChangeRequest request = requests.requests_.front();
      requests.requests_.pop_front();
      // status runs without the lock, so push is not blocked while it reports.
      if (request == ChangeRequest::interrogate) {
        lock.unlock();
        status(current);
        lock.lock();
        continue;
      }
      if (request != ChangeRequest::stop && request != ChangeRequest::shutdown) continue;
      lock.unlock();
      current = {ServiceState::stopPending, false};
      status(current);
      context.cancel();
      worker.join();
      // A requested stop returns code 0 whatever serve itself returns.
      return {false, 0};
    }
    // serve ended by itself.
    code = requests.served_->has_value() ? 1 : 0;
    break;
  }
  lock.unlock();
  context.cancel();
  worker.join();
  return {false, code};
}

}  // namespace tarn::service
