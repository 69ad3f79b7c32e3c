#pragma once
// The latency meter of the live connection and its one-line text.
#include <QString>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tarn {

enum class LinkQuality { checking, good, fair, slow, unstable, noAnswer, down };

// The core's traffic counters since it started.
struct Totals {
  std::int64_t uploadTotal = 0;
  std::int64_t downloadTotal = 0;
};

class PingMeter {
 public:
  explicit PingMeter(int window = 12, int lossLimit = 2) : window(window), lossLimit(lossLimit) {}

  // A sample that is none or below 1 is a miss.
  void add(std::optional<int> sample);
  void reset();

  std::vector<std::optional<int>> samples() const { return {_samples.begin(), _samples.end()}; }
  std::optional<int> current() const { return _samples.empty() ? std::nullopt : _samples.back(); }
  int misses() const { return _misses; }
  int lossPercent() const;
  LinkQuality quality() const;

  const int window;
  const int lossLimit;

 private:
  std::deque<std::optional<int>> _samples;
  int _misses = 0;
};

QString pingText(const PingMeter& meter);

}  // namespace tarn
