/*
 * Reads server groups out of a configuration's selector outbound, picks the outbound tag to use
 * from the user's preferences and measured delays, derives display names and badges from labels,
 * and stores the preferences as JSON. A tag is split at its last kTagSeparator into label and
 * protocol name. Tags sharing a label form one group, with groups and their tags in first-seen
 * order. Throughout, a delay that is missing or not positive counts as no answer.
 */
#include "core/servers.h"

#include <algorithm>

#include "core/utf8.h"
#include "tarn/platform/files.h"

namespace tarn {
namespace {

bool isRegionalIndicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Byte length of the text's leading emoji (a flag, or one pictograph with an optional
// variation selector 16); 0 when it has none.
std::size_t leadingEmojiLength(std::string_view text) {
  if (text.empty()) return 0;
  auto first = utf8::decodeAt(text, 0);
  std::optional<utf8::CodePoint> second;
  if (first.length < text.size()) second = utf8::decodeAt(text, first.length);
  // A flag is two regional indicators in a row, and both are part of the prefix.
  if (second && isRegionalIndicator(first.value) && isRegionalIndicator(second->value))
    return first.length + second->length;
  // Any code point from 0x1F300 up counts as one pictograph, and a following 0xFE0F is included in
  // the length.
  if (first.value >= 0x1F300) return first.length + (second && second->value == 0xFE0F ? second->length : 0);
  return 0;
}

bool textEquals(const Json& obj, const char* key, std::string_view value) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

std::optional<std::string> textOrNull(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  // A present value that is not a string is an error rather than none, which makes
  // ServerPrefs::load fall back to a default-constructed value.
  if (!it->is_string()) throw std::invalid_argument(std::string("servers: bad \"") + key + "\"");
  return it->get<std::string>();
}

}  // namespace

std::string labelOf(std::string_view tag) {
  // The split is at the last separator, so for a tag "A<sep>B<sep>vless" the label is "A<sep>B".
  auto at = tag.rfind(kTagSeparator);
  return std::string(at == std::string_view::npos ? tag : tag.substr(0, at));
}

std::string protocolName(std::string_view tag) {
  auto at = tag.rfind(kTagSeparator);
  return at == std::string_view::npos ? std::string() : std::string(tag.substr(at + kTagSeparator.size()));
}

std::vector<ServerGroup> serverGroups(const Json& config) {
  std::vector<ServerGroup> groups;
  auto outbounds = config.is_object() ? config.find("outbounds") : config.end();
  if (!config.is_object() || outbounds == config.end() || !outbounds->is_array()) return groups;
  for (const auto& out : *outbounds) {
    // Only the first selector outbound with the selector tag is read; the returns below end the
    // search there, even when its members list is missing.
    if (!out.is_object() || !textEquals(out, "type", "selector") || !textEquals(out, "tag", kSelectorTag)) continue;
    auto members = out.find("outbounds");
    if (members == out.end() || !members->is_array()) return groups;
    for (const auto& m : *members) {
      // The automatic group's own tag sits among the selector's members and is not a server.
      if (!m.is_string() || m.get_ref<const std::string&>() == kAutoTag) continue;
      const auto& tag = m.get_ref<const std::string&>();
      std::string label = labelOf(tag);
      auto g = std::find_if(groups.begin(), groups.end(), [&](const ServerGroup& x) { return x.label == label; });
      if (g == groups.end()) {
        groups.push_back({std::move(label), {tag}});
      } else {
        g->tags.push_back(tag);
      }
    }
    return groups;
  }
  return groups;
}

std::string pickTag(const ServerPrefs& prefs, const std::vector<ServerGroup>& groups, const Delays& delays) {
  const std::string autoTag(kAutoTag);
  if (prefs.mode == ServerMode::automatic || !prefs.label) return autoTag;
  auto g = std::find_if(groups.begin(), groups.end(), [&](const ServerGroup& x) { return x.label == *prefs.label; });
  if (g == groups.end() || g->tags.empty()) return autoTag;
  // A stored protocol wins when some tag of the group has it; otherwise the choice falls to the
  // delays.
  if (prefs.protocol) {
    for (const auto& tag : g->tags)
      if (protocolName(tag) == *prefs.protocol) return tag;
  }
  const std::string* best = nullptr;
  int bestDelay = 0;
  for (const auto& tag : g->tags) {
    auto d = delays.find(tag);
    // For delays 0, 150 and 150, the second tag is picked: 0 is skipped, and the third does not
    // beat an equal delay.
    if (d == delays.end() || d->second <= 0) continue;
    if (!best || d->second < bestDelay) best = &tag, bestDelay = d->second;  // strict: ties keep group order
  }
  // When no tag of the group has answered, the group's first tag is used.
  return best ? *best : g->tags.front();
}

std::string serverName(std::string_view text) {
  auto prefix = leadingEmojiLength(text);
  if (prefix == 0) return std::string(text);
  std::string_view rest = text.substr(prefix);
  // Whitespace is trimmed only after an emoji prefix; text without one is returned unchanged.
  auto first = rest.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = rest.find_last_not_of(" \t\r\n");
  return std::string(rest.substr(first, last - first + 1));
}

std::string serverBadge(std::string_view label) {
  if (auto prefix = leadingEmojiLength(label)) return std::string(label.substr(0, prefix));
  std::string badge;
  int letters = 0;
  // Takes up to two Latin or Cyrillic letters, uppercased, and skips everything else; for example,
  // "de-1 ber" gives "DE", and a label with no letters gives a bullet.
  for (std::size_t at = 0; at < label.size() && letters < 2;) {
    auto cp = utf8::decodeAt(label, at);
    at += cp.length;
    char32_t c = cp.value;
    if (c >= U'a' && c <= U'z') {
      // In both alphabets the lowercase range handled here lies 0x20 above the uppercase one; ё
      // lies outside that range and is mapped on its own.
      c -= 0x20;
    } else if (c >= U'а' && c <= U'я') {
      c -= 0x20;
    } else if (c == U'ё') {
      c = U'Ё';
    } else if (!((c >= U'A' && c <= U'Z') || (c >= U'А' && c <= U'Я') || c == U'Ё')) {
      continue;
    }
    utf8::append(badge, c);
    ++letters;
  }
  return letters ? badge : std::string("\u2022");
}

std::optional<int> groupDelay(const ServerGroup& group, const Delays& delays) {
  std::optional<int> best;
  for (const auto& tag : group.tags) {
    auto d = delays.find(tag);
    if (d != delays.end() && d->second > 0 && (!best || d->second < *best)) best = d->second;
  }
  return best;
}

ServerPrefs ServerPrefs::fromJson(const Json& object) {
  if (!object.is_object()) throw std::invalid_argument("servers: not an object");
  ServerPrefs p;
  // Anything other than the string manual, including a missing mode, reads as automatic.
  p.mode = textEquals(object, "mode", "manual") ? ServerMode::manual : ServerMode::automatic;
  p.label = textOrNull(object, "label");
  p.protocol = textOrNull(object, "protocol");
  return p;
}

Json ServerPrefs::toJson() const {
  Json j = Json::object();
  j["mode"] = mode == ServerMode::manual ? "manual" : "auto";
  j["label"] = label ? Json(*label) : Json(nullptr);
  j["protocol"] = protocol ? Json(*protocol) : Json(nullptr);
  return j;
}

ServerPrefs ServerPrefs::load(const std::filesystem::path& file) {
  try {
    return fromJson(Json::parse(platform::readFile(file)));
  } catch (const std::exception&) {
    // A missing, unreadable or malformed file yields a default-constructed ServerPrefs.
    return {};
  }
}

void ServerPrefs::save(const std::filesystem::path& file) const { platform::writeFileAtomic(file, toJson().dump()); }

ServerPrefs ServerPrefs::copyWith(const Changes& changes) const {
  ServerPrefs p = *this;
  if (changes.mode) p.mode = *changes.mode;
  // Only a set label replaces the stored one, and the protocol can only be cleared here, not set.
  if (changes.label) p.label = changes.label;
  if (changes.clearProtocol) p.protocol.reset();
  return p;
}

}  // namespace tarn
