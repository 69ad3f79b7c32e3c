#pragma once
// The user's account as the app knows it, and its subscription.json form.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "core/json.h"

namespace tarn {

struct Subscription {
  std::string url;
  Json config = Json::object();
  TimePoint updatedAt{};
  std::optional<TimePoint> expiresAt;
  std::optional<std::string> renewUrl;
  std::optional<std::string> supportUrl;
  std::chrono::seconds updateInterval{3600};
  std::optional<TimePoint> graceUntil;
  bool guest = false;

  // Throws std::invalid_argument when a key holds a value of the wrong kind.
  static Subscription fromJson(const Json& object);
  Json toJson() const;

  bool active(TimePoint now = nowMs()) const;
  bool inGrace(TimePoint now = nowMs()) const;
  bool canConnect(TimePoint now = nowMs()) const { return active(now) || inGrace(now); }
  bool hasServers() const;
  int daysLeft(TimePoint now = nowMs()) const;

  bool operator==(const Subscription&) const = default;
};

}  // namespace tarn
