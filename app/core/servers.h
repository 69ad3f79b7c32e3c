#pragma once
// Server groups (one per location, one tag per protocol), the user's choice of server
// kept in servers.json, and the text rules that show a server.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace tarn {

// Fixed outbound tags shared with the core's configuration.
inline constexpr std::string_view kSelectorTag = "proxy";
inline constexpr std::string_view kAutoTag = "Авто";
// " · ": blank, U+00B7 MIDDLE DOT, blank.
inline constexpr std::string_view kTagSeparator = " \u00B7 ";

using Delays = std::map<std::string, int, std::less<>>;

struct ServerGroup {
  std::string label;
  std::vector<std::string> tags;
  // Groups are the same location when their labels match.
  bool operator==(const ServerGroup& o) const { return label == o.label; }
};

enum class ServerMode { automatic, manual };

struct ServerPrefs {
  ServerMode mode = ServerMode::automatic;
  std::optional<std::string> label;
  std::optional<std::string> protocol;

  // The stored preferences, or the defaults when the file is missing or unusable.
  static ServerPrefs load(const std::filesystem::path& file);
  // Throws std::invalid_argument when "label" or "protocol" is neither text nor null.
  static ServerPrefs fromJson(const Json& object);
  Json toJson() const;
  // Replaces the file whole; throws on failure.
  void save(const std::filesystem::path& file) const;

  struct Changes {
    std::optional<ServerMode> mode;
    std::optional<std::string> label;
    bool clearProtocol = false;
  };
  ServerPrefs copyWith(const Changes& changes) const;

  bool operator==(const ServerPrefs&) const = default;
};

std::vector<ServerGroup> serverGroups(const Json& config);
std::string labelOf(std::string_view tag);
std::string protocolName(std::string_view tag);
std::string pickTag(const ServerPrefs& prefs, const std::vector<ServerGroup>& groups, const Delays& delays);
std::string serverName(std::string_view text);
std::string serverBadge(std::string_view label);
std::optional<int> groupDelay(const ServerGroup& group, const Delays& delays);

}  // namespace tarn
