// The core's control API while it runs: latency, the server in use, the selector, the
// automatic group, traffic counters and open connections.
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <qcoro/qcorotask.h>

#include "core/controller.h"
#include "core/uri.h"

namespace tarn {
namespace {

// Gives only an integer from 1 to INT32_MAX. A missing value, zero, a negative number, a float or
// a string gives none, so {"delay":0} counts as a failed measurement.
std::optional<int> positiveInt(const std::optional<Json>& answer, const char* key) {
  if (!answer) return std::nullopt;
  auto it = answer->find(key);
  if (it == answer->end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<std::int64_t>();
  if (v < 1 || v > INT32_MAX) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<std::string> textAt(const std::optional<Json>& answer, const char* key) {
  if (!answer) return std::nullopt;
  auto it = answer->find(key);
  if (it == answer->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

QCoro::Task<HttpAnswer> TarnController::_coreCall(QByteArray method, QString path, std::chrono::milliseconds timeout,
                                                  std::optional<QByteArray> body) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = QUrl::fromEncoded(QStringLiteral("http://127.0.0.1:%1%2").arg(_apiPort.get()).arg(path).toLatin1());
  request.headers.emplace_back("authorization", "Bearer " + _apiSecret.get());
  request.body = std::move(body);
  HttpTimeouts timeouts{.connect = _timings.connectTimeout, .open = timeout, .head = timeout, .body = timeout};
  co_return co_await httpExchange(std::move(request), timeouts, std::string());
}

// Encoded once and cached for every later delay request.
const QString& TarnController::_probeUrl() {
  if (!_probeUrlEncoded)
    _probeUrlEncoded = uriComponent(_settings.probeUrl);
  return *_probeUrlEncoded;
}

// A status other than 200, text that is not JSON, a non-object or any thrown std::exception all
// give no value, so callers check only for presence.
QCoro::Task<std::optional<Json>> TarnController::_api(QString path, std::optional<std::chrono::milliseconds> timeout) {
  try {
    auto answer = co_await _coreCall("GET", path, timeout.value_or(_timings.apiTimeout));
    if (answer.status != 200) co_return std::nullopt;
    Json body = Json::parse(answer.body);
    if (!body.is_object()) co_return std::nullopt;
    co_return body;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Either 200 or 204 counts as accepted.
QCoro::Task<bool> TarnController::_apiPut(QString path, Json body) {
  try {
    auto answer = co_await _coreCall("PUT", path, _timings.apiTimeout, QByteArray::fromStdString(body.dump()));
    co_return answer.status == 200 || answer.status == 204;
  } catch (const std::exception&) {
    co_return false;
  }
}

// The core is given 3000 ms for the test, while the HTTP wait is delayOfTimeout, so the core's own
// answer normally arrives first.
QCoro::Task<std::optional<int>> TarnController::_delayOf(QString tag, QString url) {
  auto answer = co_await _api(QStringLiteral("/proxies/%1/delay?timeout=3000&url=%2").arg(tag, url),
                              _timings.delayOfTimeout);
  co_return positiveInt(answer, "delay");
}

// Measures through the selector, that is, through whichever server the connection is using.
QCoro::Task<std::optional<int>> TarnController::_probeDelay() {
  auto answer = co_await _api(
      QStringLiteral("/proxies/%1/delay?timeout=3000&url=%2").arg(uriComponent(kSelectorTag), _probeUrl()),
      _timings.probeTimeout);
  co_return positiveInt(answer, "delay");
}

// The watchdog's probe: no one-at-a-time guard, but its result feeds the meter like any other.
QCoro::Task<bool> TarnController::_probe() {
  // The epoch is taken before the await, so a result that arrives after a reset is ignored.
  const int epoch = _pingEpoch;
  auto result = co_await _probeDelay();
  _takeProbeResult(epoch, result);
  co_return result.has_value();
}

// Runs one probe at a time while running. A thrown failure leaves the result empty and counts as a
// miss.
QCoro::Task<> TarnController::pingNow() {
  if (state != CoreState::running || _pinging) co_return;
  _pinging = true;
  const int epoch = _pingEpoch;
  std::optional<int> result;
  try {
    result = co_await _probeDelay();
  } catch (...) {
  }
  _pinging = false;
  _takeProbeResult(epoch, result);
}

void TarnController::_takeProbeResult(int epoch, std::optional<int> result) {
  // A result that belongs to an older connection or server changes nothing.
  if (state != CoreState::running || epoch != _pingEpoch) return;
  pingMeter.add(result);
  // A success also becomes the known delay of the server in use.
  if (result && currentTag) delays[*currentTag] = *result;
  // Two misses report the link down to the watchdog and start a diagnosis without awaiting it. A
  // success instead clears an earlier diagnosis.
  if (pingMeter.misses() >= 2) {
    _watchdog().reportDown();
    _maybeDiagnose();
  } else if (result && diagnosis) {
    diagnosis.reset();
    _diagnosedAt.reset();
  }
  emit changed();
}

void TarnController::_startPinger() {
  // The old timer is always dropped. A new one starts only while visible and running.
  _pingTimer.reset();
  if (!_visible || state != CoreState::running) return;
  _pingTimer = std::make_unique<QTimer>();
  _pingTimer->setInterval(_timings.pingInterval);
  QObject::connect(_pingTimer.get(), &QTimer::timeout, this, [this] { pingNow(); });
  _pingTimer->start();
}

void TarnController::_resetPing() {
  // Bumping the epoch makes every probe still in flight return without effect.
  ++_pingEpoch;
  pingMeter.reset();
  diagnosis.reset();
  _diagnosedAt.reset();
}

QCoro::Task<> TarnController::recheckNow() {
  // Forgets when the last diagnosis ran, then probes at once.
  _diagnosedAt.reset();
  co_await pingNow();
}

QCoro::Task<> TarnController::testDelays() {
  // Skipped when the core is not running or a sweep is already in progress. A subscription without
  // tags ends before the flag is set.
  if (state != CoreState::running || testingDelays) co_return;
  std::vector<std::string> tags;
  for (const auto& g : servers()) tags.insert(tags.end(), g.tags.begin(), g.tags.end());
  if (tags.empty()) co_return;
  testingDelays = true;
  emit changed();

  // All requests are in flight at once; each is awaited in turn.
  std::vector<QCoro::Task<std::optional<Json>>> requests;
  requests.reserve(tags.size());
  // The core is given 4000 ms per test, and the HTTP wait is sweepTimeout.
  for (const auto& tag : tags)
    requests.push_back(
        _api(QStringLiteral("/proxies/%1/delay?timeout=4000&url=%2").arg(uriComponent(tag), _probeUrl()),
             _timings.sweepTimeout));
  Delays measured;
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    auto delay = positiveInt(co_await requests[i], "delay");
    if (delay) {
      measured[tags[i]] = *delay;
    } else {
      failed.push_back(tags[i]);
    }
  }
  // Old delays are kept unless their tag failed now, and new measurements overwrite them. Old
  // {a:50, b:80, c:90} with a measured at 40 and b failed gives {a:40, c:90}.
  Delays next;
  for (const auto& [tag, ms] : delays)
    if (std::find(failed.begin(), failed.end(), tag) == failed.end()) next[tag] = ms;
  for (const auto& [tag, ms] : measured) next[tag] = ms;
  delays = std::move(next);
  testingDelays = false;
  emit changed();
  // A manual choice without a fixed protocol depends on the delays, so the selection is applied
  // again.
  if (prefs.mode == ServerMode::manual && !prefs.protocol) co_await _applySelection();
}

QCoro::Task<> TarnController::_applySelection() {
  if (state != CoreState::running) co_return;
  // Sends the tag picked from the current preferences, groups and delays to the selector.
  const std::string tag = pickTag(prefs, servers(), delays);
  Json body = {{"name", tag}};
  co_await _apiPut(QStringLiteral("/proxies/") + uriComponent(kSelectorTag), std::move(body));
}

QCoro::Task<> TarnController::_recheckAuto() {
  // Only in automatic mode. The core is asked to test its automatic group again; the answer is
  // ignored, and the server in use is then read afresh.
  if (prefs.mode != ServerMode::automatic) co_return;
  co_await _api(QStringLiteral("/group/%1/delay?timeout=2000&url=%2").arg(uriComponent(kAutoTag), _probeUrl()),
                _timings.probeTimeout);
  co_await _pollServer();
}

QCoro::Task<> TarnController::_pollServer() {
  if (state != CoreState::running) co_return;
  // Reads the selector's "now". When that is missing or names the automatic group, the group's own
  // "now" is read instead.
  auto now = textAt(co_await _api(QStringLiteral("/proxies/") + uriComponent(kSelectorTag)), "now");
  if (!now || *now == kAutoTag) now = textAt(co_await _api(QStringLiteral("/proxies/") + uriComponent(kAutoTag)), "now");
  // Nothing changes when the server is unknown or unchanged, or when the core stopped during the
  // reads.
  if (!now || now == currentTag || state != CoreState::running) co_return;
  // The first tag after a connect is not a switch. Only a real switch resets the meter and probes
  // again.
  const bool switched = currentTag.has_value();
  currentTag = now;
  emit changed();
  if (switched) {
    // The meter describes the new server only.
    _resetPing();
    co_await pingNow();
  }
}

QCoro::Task<std::optional<Totals>> TarnController::_totals() {
  auto answer = co_await _api(QStringLiteral("/connections"), _timings.totalsTimeout);
  if (!answer) co_return std::nullopt;
  auto up = answer->find("uploadTotal");
  auto down = answer->find("downloadTotal");
  // Both counters must be integers, or there are no totals.
  if (up == answer->end() || down == answer->end() || !up->is_number_integer() || !down->is_number_integer())
    co_return std::nullopt;
  co_return Totals{up->get<std::int64_t>(), down->get<std::int64_t>()};
}

QCoro::Task<> TarnController::_flushConnections() {
  try {
    // The answer and any failure are ignored.
    co_await _coreCall("DELETE", QStringLiteral("/connections"), _timings.apiTimeout);
  } catch (const std::exception&) {
  }
}

}  // namespace tarn
