/*
 * Turns one HTTP exchange with the subscription link into a Subscription record.
 * subscriptionRequestUrl forces format=singbox, and fetchSubscription adds the device headers and
 * awaits httpExchange. subscriptionFromAnswer then checks the body and status before building the
 * record from the JSON body and the answer's headers. Every failure leaves as a
 * SubscriptionException carrying the user's message, so callers catch one type.
 */
#include "core/subscription_fetch.h"

#include <QUrlQuery>
#include <charconv>
#include <algorithm>
#include <cmath>
#include <regex>

#include "core/device_id.h"
#include "core/errors.h"
#include "core/utf8.h"

namespace tarn {
namespace {

// Seconds since the epoch beyond which a time is no time at all (about 270,000 years).
constexpr std::int64_t kMaxEpochSeconds = 8'640'000'000'000;

// Used for any answer the app cannot read: invalid UTF-8, a body that is not an object, or dates
// out of range.
[[noreturn]] void unclear() { throw SubscriptionException(kUnclearAnswerMessage); }

// Strips ASCII whitespace only; all-blank text yields an empty view.
std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n\f\v";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(blanks);
  return s.substr(first, last - first + 1);
}

// A whole decimal integer with an optional sign; nothing when the text is anything else.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  text = trim(text);
  // std::from_chars rejects a leading '+', so one is dropped first: " +42 " gives 42, while "42h"
  // or a value beyond int64 gives nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parseNumber(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan"; the isfinite test turns those into nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

TimePoint fromEpochSeconds(std::int64_t seconds) {
  // Larger values make the answer unreadable rather than being kept as a far-future time.
  if (seconds > kMaxEpochSeconds) unclear();
  return TimePoint(std::chrono::seconds(seconds));
}

std::optional<TimePoint> expiryOf(const std::optional<std::string>& userinfo) {
  if (!userinfo) return std::nullopt;
  // Takes the first "expire=" followed by digits anywhere in the header, so "total=0;
  // expire=1700000000" gives 1700000000 seconds.
  static const std::regex pattern("expire=(\\d+)");
  std::smatch match;
  if (!std::regex_search(*userinfo, match, pattern)) return std::nullopt;
  std::int64_t seconds = 0;
  const std::string digits = match[1].str();
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // A digit run too long for int64 makes the whole answer unreadable instead of being ignored.
  if (ec != std::errc() || end != digits.data() + digits.size()) unclear();  // too many digits
  // expire=0 means no expiry date.
  if (seconds < 1) return std::nullopt;
  return fromEpochSeconds(seconds);
}

std::chrono::seconds intervalOf(const std::optional<std::string>& hoursText) {
  double hours = 1;
  if (hoursText) hours = parseNumber(*hoursText).value_or(1);
  // Hours become whole minutes held between 15 and 1440. "2.5" gives 150 minutes (9000 s), "0.1"
  // gives 6 and then 15 minutes, "48" gives 1440 minutes, and an unreadable or missing header
  // gives 60.
  double minutes = std::clamp(std::round(hours * 60), 15.0, 1440.0);  // std::round: halves away from zero
  return std::chrono::seconds(static_cast<std::int64_t>(minutes) * 60);
}

std::optional<TimePoint> graceOf(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto seconds = parseInteger(*text);
  // Only a whole positive number of seconds counts; "1.5", "0" or other text give no grace date.
  if (!seconds || *seconds < 1) return std::nullopt;
  return fromEpochSeconds(*seconds);
}

bool blank(std::string_view body) { return trim(body).empty(); }

}  // namespace

std::string subscriptionUserAgent() { return std::string("sing-box TarnApp/") + TARN_VERSION + " (windows)"; }

QUrl subscriptionRequestUrl(const std::string& link) {
  QUrl url(QString::fromStdString(link));
  QUrlQuery query(url);
  // Items are read fully encoded, so kept values go back with their encoding unchanged.
  auto items = query.queryItems(QUrl::FullyEncoded);
  bool placed = false;
  QList<std::pair<QString, QString>> kept;
  for (const auto& item : items) {
    // The first "format" item keeps its place with the value "singbox" and later ones are dropped:
    // "?a=1&format=clash&format=x" becomes "?a=1&format=singbox".
    if (item.first != QLatin1String("format")) {
      kept.append(item);
    } else if (!placed) {
      kept.append({item.first, QStringLiteral("singbox")});
      placed = true;
    }
  }
  if (!placed) kept.append({QStringLiteral("format"), QStringLiteral("singbox")});
  QUrlQuery next;
  next.setQueryItems(kept);
  url.setQuery(next);
  return url;
}

Subscription subscriptionFromAnswer(const std::string& url, const HttpAnswer& answer, TimePoint now) {
  // The body is read, and must be UTF-8, before the status counts.
  if (!utf8::isValid(answer.body)) unclear();
  // The true flag marks the link as stale, which happens only for status 404.
  if (answer.status == 404) throw SubscriptionException(kLinkStaleMessage, true);
  if (answer.status != 200) throw SubscriptionException(statusMessage(answer.status));

  Subscription s;
  if (blank(answer.body)) {
    // A blank body is kept as an empty configuration, so hasServers then reports false.
    s.config = Json::object();
  } else {
    // Parsing without exceptions yields a discarded value on bad JSON, which the object test then
    // refuses.
    s.config = Json::parse(answer.body, nullptr, false);
    if (!s.config.is_object()) unclear();
  }
  // The link as given is stored, not the request URL with "format".
  s.url = url;
  s.updatedAt = now;
  s.expiresAt = expiryOf(answer.header("subscription-userinfo"));
  s.updateInterval = intervalOf(answer.header("profile-update-interval"));
  s.graceUntil = graceOf(answer.header("x-tarn-grace"));
  s.renewUrl = answer.header("profile-web-page-url");
  s.supportUrl = answer.header("support-url");
  // The account is a guest only when the header is exactly "1".
  s.guest = answer.header("x-tarn-pass") == "1";
  return s;
}

QCoro::Task<Subscription> fetchSubscription(Settings settings, std::string url, ClientFactory clientFactory,
                                            HttpTimeouts timeouts) {
  try {
    HttpRequest request;
    request.url = subscriptionRequestUrl(url);
    request.headers.emplace_back("user-agent", subscriptionUserAgent());
    request.headers.emplace_back("x-device-os", "windows");
    // The x-hwid header is sent only when a device id is known.
    if (auto id = deviceId(); !id.empty()) request.headers.emplace_back("x-hwid", id);
    std::string extraCaFile = settings.extraCaFile;
    HttpAnswer answer =
        co_await httpExchange(std::move(request), timeouts, std::move(extraCaFile), std::move(clientFactory));
    co_return subscriptionFromAnswer(url, answer, nowMs());
  } catch (const SubscriptionException&) {
    throw;
  } catch (const HttpFailure& e) {
    // An answer too large to accept counts as unreadable, not as a lost connection.
    if (e.tooLarge) throw SubscriptionException(kUnclearAnswerMessage);
    throw SubscriptionException(kNoConnectionMessage);
  } catch (const Json::exception&) {
    throw SubscriptionException(kUnclearAnswerMessage);
  } catch (...) {
    // Any other failure is reported as no connection.
    throw SubscriptionException(kNoConnectionMessage);
  }
}

std::function<QCoro::Task<Subscription>(std::string url)> subscriptionFetcher(Settings settings) {
  // Not a coroutine itself: fetchSubscription copies what it needs into its own frame.
  return [settings = std::move(settings)](std::string url) { return fetchSubscription(settings, std::move(url)); };
}

}  // namespace tarn
