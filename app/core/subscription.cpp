/*
 * Reads and writes the subscription.json record and answers questions about its dates and
 * configuration. fromJson checks each key's kind through the small find and read helpers, which
 * throw std::invalid_argument naming the key. toJson writes every key back, with absent optionals
 * as null, and those same helpers read null back as absent.
 */
#include "core/subscription.h"

namespace tarn {
namespace {

[[noreturn]] void bad(const char* key) { throw std::invalid_argument(std::string("subscription: bad \"") + key + "\""); }

const Json* find(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// Accepts only integer JSON numbers. An unsigned value above INT64_MAX, such as 2^63, is refused
// rather than wrapped to a negative number.
std::int64_t requireInt(const Json& obj, const char* key) {
  const Json* v = find(obj, key);
  if (!v || !v->is_number_integer()) bad(key);
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) bad(key);
  return v->get<std::int64_t>();
}

// A missing key and an explicit null both mean absent; any other value must pass requireInt.
std::optional<std::int64_t> optionalInt(const Json& obj, const char* key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  return requireInt(obj, key);
}

std::optional<std::string> optionalText(const Json& obj, const char* key) {
  const Json* v = find(obj, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) bad(key);
  return v->get<std::string>();
}

TimePoint fromMillis(std::int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

Json millisOrNull(const std::optional<TimePoint>& t) {
  return t ? Json(t->time_since_epoch().count()) : Json(nullptr);
}

Json textOrNull(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

Subscription Subscription::fromJson(const Json& object) {
  if (!object.is_object()) throw std::invalid_argument("subscription: not an object");
  Subscription s;
  const Json* url = find(object, "url");
  if (!url || !url->is_string()) bad("url");
  s.url = url->get<std::string>();
  const Json* config = find(object, "config");
  if (!config || !config->is_object()) bad("config");
  s.config = *config;
  s.updatedAt = fromMillis(requireInt(object, "updated_at"));
  if (auto v = optionalInt(object, "expires_at")) s.expiresAt = fromMillis(*v);
  s.renewUrl = optionalText(object, "renew_url");
  s.supportUrl = optionalText(object, "support_url");
  // Read as seconds; when the key is missing or null the default of 3600 seconds stays.
  if (auto v = optionalInt(object, "update_interval")) s.updateInterval = std::chrono::seconds(*v);
  if (auto v = optionalInt(object, "grace_until")) s.graceUntil = fromMillis(*v);
  const Json* guest = find(object, "guest");
  // Anything but a boolean true, including a missing key, leaves the account not a guest.
  s.guest = guest && guest->is_boolean() && guest->get<bool>();
  return s;
}

Json Subscription::toJson() const {
  Json j = Json::object();
  j["url"] = url;
  j["config"] = config;
  // Written as the tick count that fromJson turns back with fromMillis.
  j["updated_at"] = updatedAt.time_since_epoch().count();
  j["expires_at"] = millisOrNull(expiresAt);
  j["renew_url"] = textOrNull(renewUrl);
  j["support_url"] = textOrNull(supportUrl);
  j["update_interval"] = static_cast<std::int64_t>(updateInterval.count());
  j["grace_until"] = millisOrNull(graceUntil);
  j["guest"] = guest;
  return j;
}

bool Subscription::active(TimePoint now) const { return !expiresAt || *expiresAt > now; }

bool Subscription::inGrace(TimePoint now) const {
  // Grace counts only after expiry: an active record, or one without graceUntil, is never in
  // grace.
  if (active(now) || !graceUntil) return false;
  return *graceUntil > now;
}

bool Subscription::hasServers() const {
  // True as soon as any outbound object has type "urltest"; a config that is not an object or
  // lacks an outbounds array gives false.
  const Json* outbounds = config.is_object() ? find(config, "outbounds") : nullptr;
  if (!outbounds || !outbounds->is_array()) return false;
  for (const auto& o : *outbounds) {
    if (!o.is_object()) continue;
    auto type = o.find("type");
    if (type != o.end() && type->is_string() && type->get_ref<const std::string&>() == "urltest") return true;
  }
  return false;
}

int Subscription::daysLeft(TimePoint now) const {
  if (!expiresAt || *expiresAt <= now) return 0;
  // Whole hours are rounded up to days: 25 hours left gives (25 + 23) / 24 = 2, and exactly 24
  // hours gives 1.
  auto hours = std::chrono::duration_cast<std::chrono::hours>(*expiresAt - now).count();
  return static_cast<int>((hours + 23) / 24);
}

}  // namespace tarn
