/*
 * Keeps a sliding window of latency samples, with misses stored as empty entries, plus a count of
 * consecutive misses, and grades the link from both. pingText turns the grade into the status
 * line.
 */
#include "core/ping.h"

#include <algorithm>
#include <cmath>

namespace tarn {

void PingMeter::add(std::optional<int> sample) {
  if (sample && *sample < 1) sample.reset();
  _samples.push_back(sample);
  while (static_cast<int>(_samples.size()) > window) _samples.pop_front();
  // Any answer resets the consecutive count; misses that have left the window still count here,
  // unlike in lossPercent.
  _misses = sample ? 0 : _misses + 1;
}

void PingMeter::reset() {
  _samples.clear();
  _misses = 0;
}

int PingMeter::lossPercent() const {
  // Fewer than three samples give 0%, so one early miss does not show as heavy loss; for example,
  // 2 misses of 12 give lround(16.67) = 17.
  if (_samples.size() < 3) return 0;
  auto lost = std::count(_samples.begin(), _samples.end(), std::nullopt);
  return static_cast<int>(std::lround(100.0 * static_cast<double>(lost) / static_cast<double>(_samples.size())));
}

LinkQuality PingMeter::quality() const {
  if (_samples.empty()) return LinkQuality::checking;
  // Grades are checked from worst to best, so two consecutive misses (the default lossLimit) mean
  // down however low the loss percent is.
  if (_misses >= lossLimit) return LinkQuality::down;
  if (!_samples.back()) return LinkQuality::noAnswer;
  if (lossPercent() >= 15) return LinkQuality::unstable;
  int ms = *_samples.back();
  if (ms < 200) return LinkQuality::good;
  if (ms < 450) return LinkQuality::fair;
  return LinkQuality::slow;
}

QString pingText(const PingMeter& meter) {
  const QString ms = meter.current() ? QString::number(*meter.current()) : QString();
  switch (meter.quality()) {
    case LinkQuality::checking:
      return QStringLiteral("Проверяю связь…");
    case LinkQuality::good:
      return ms + QStringLiteral(" мс · отлично");
    case LinkQuality::fair:
      return ms + QStringLiteral(" мс · нормально");
    case LinkQuality::slow:
      return ms + QStringLiteral(" мс · медленно");
    case LinkQuality::unstable:
      return ms + QStringLiteral(" мс · потери ") + QString::number(meter.lossPercent()) + QStringLiteral("%");
    case LinkQuality::noAnswer:
      return QStringLiteral("Нет ответа, проверяю ещё раз…");
    case LinkQuality::down:
      return QStringLiteral("Нет связи с сервером");
  }
  return {};
}

}  // namespace tarn
