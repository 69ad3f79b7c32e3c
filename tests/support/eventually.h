#pragma once
// Waits for a condition that has no event to await (another process's state), checking it often
// and giving up after `limit`. Returns whether it came true.
#include <chrono>
#include <thread>

namespace tarn::testing {

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarn::testing
