#pragma once
// The service's life under the system's service manager: the status sequence it reports and how
// stop and shutdown requests reach `serve`. The Windows glue (dispatcher, control handler,
// SetServiceStatus) only translates between these types and the Win32 ones.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarn/service/context.h"

namespace tarn::service {

enum class ServiceState { startPending, running, stopPending, stopped };

struct ServiceStatus {
  ServiceState state = ServiceState::stopped;
  bool acceptsStopAndShutdown = false;
  bool operator==(const ServiceStatus&) const = default;
};

enum class ChangeRequest { stop, shutdown, interrogate, other };

// Change requests from the service manager, in arrival order. Any thread may push.
class ChangeQueue {
 public:
  void push(ChangeRequest request);

 private:
  friend struct handler;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> requests_;
  std::optional<std::optional<std::string>> served_;  // serve's outcome once it has returned
};

using ServeFunction = std::function<std::optional<std::string>(Context&)>;

struct handler {
  // Runs `serve` in the background and answers change requests until it ends. Returns the
  // service-specific flag (always false) and the exit code: 0, or 1 when `serve` failed by itself.
  std::pair<bool, std::uint32_t> Execute(const std::vector<std::string>& arguments, ChangeQueue& requests,
                                         const std::function<void(ServiceStatus)>& status,
                                         const ServeFunction& serve);
};

// Under the service manager: runs the service until it stops and returns the process exit code.
// Started any other way: nothing (the caller prints the usage line). A failure of the service
// framework itself is written to `err` with a time stamp and gives 1.
std::optional<int> runAsService(std::ostream& err);

}  // namespace tarn::service
