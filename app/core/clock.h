#pragma once
// Wall-clock time at millisecond precision, the unit of every stored time.
#include <chrono>

namespace tarn {

using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

inline TimePoint nowMs() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}  // namespace tarn
