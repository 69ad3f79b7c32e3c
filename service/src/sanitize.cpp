/*
 * Checks and rewrites a core configuration before it is used. repairJsonText first replaces
 * malformed UTF-8 and unpaired surrogate escapes and caps the nesting depth. sanitize then parses
 * the result and keeps only the log level and a limited experimental section. It drops services
 * and inbound tls, and refuses disallowed inbound types, a non-loopback control API and local rule
 * sets. The result is written out again by appendJson, or a PolicyError is returned.
 */
#include "tarn/service/sanitize.h"

#include <array>
#include <nlohmann/json.hpp>

#include "tarn/service/json_text.h"

namespace tarn::service {
namespace {

using nlohmann::json;

constexpr std::string_view notObject = "config is not a JSON object";
constexpr std::string_view clashLoopback = "clash_api must listen on 127.0.0.1";
constexpr std::string_view badInbound = "bad inbound";
constexpr std::string_view inboundNotAllowed = "inbound type not allowed";
constexpr std::string_view localRuleSet = "local rule_set not allowed";

constexpr std::array<std::string_view, 5> allowedInbounds = {"tun", "mixed", "socks", "http", "direct"};
constexpr std::string_view loopbackPrefix = "127.0.0.1:";

// Length of the valid UTF-8 sequence at `i`, or 0 when the byte there starts none.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = at(i);
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

// Returns -1 if fewer than four characters remain or any of them is not hex. For example, D83D
// gives 55357.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isText(const json& j) { return j.is_string(); }

}  // namespace

// The scan only tracks string state and bracket depth; brackets inside strings are not counted.
// out stays empty when nothing changed, so callers must read an empty out as "use the input". It
// returns false only when the depth goes past maxDepth.
bool repairJsonText(std::string_view in, std::string& out, int maxDepth) {
  out.clear();
  bool changed = false;
  std::size_t copied = 0;
  // Each replacement copies the untouched span since copied, appends the substitute, and moves
  // copied past the replaced bytes.
  auto replace = [&](std::size_t from, std::size_t len, std::string_view with) {
    if (!changed) out.reserve(in.size() + 64);
    changed = true;
    out.append(in.substr(copied, from - copied));
    out.append(with);
    copied = from + len;
  };
  int depth = 0;
  bool inString = false;
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        if (++depth > maxDepth) return false;
      } else if (c == '}' || c == ']') {
        --depth;
      }
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      if (i + 1 < n && in[i + 1] == 'u') {
        int cp = hex4(in, i + 2);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          int low = (i + 7 < n && in[i + 6] == '\\' && in[i + 7] == 'u') ? hex4(in, i + 8) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 11;
          } else {
            replace(i, 6, "\\ufffd");
            i += 5;
          }
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          replace(i, 6, "\\ufffd");
          i += 5;
        } else {
          i += 1;  // the parser judges the rest of the escape
        }
      } else {
        // Skipping the escaped character keeps \" from ending the string.
        i += 1;
      }
    } else if (c >= 0x80) {
      std::size_t len = utf8Length(in, i);
      if (len == 0) {
        // Each bad byte is replaced on its own by the UTF-8 form of U+FFFD, and the next byte is
        // checked afresh.
        replace(i, 1, "\xEF\xBF\xBD");
      } else {
        i += len - 1;
      }
    }
  }
  if (changed) out.append(in.substr(copied));
  return true;
}

std::variant<std::string, PolicyError> sanitize(std::string_view config) {
  auto refuse = [](std::string_view text) { return PolicyError{std::string(text)}; };
  std::string repaired;
  // Too much nesting is reported with the same message as input that is not an object.
  if (!repairJsonText(config, repaired, maxJsonDepth)) return refuse(notObject);
  std::string_view text = repaired.empty() ? config : std::string_view(repaired);
  if (text.starts_with("\xEF\xBB\xBF")) return refuse(notObject);  // a byte-order mark is no JSON
  // Exceptions are turned off, so bad JSON becomes a discarded value instead of throwing.
  json root = json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return refuse(notObject);

  // Log: only the level survives, and time stamps are always on.
  std::string level = "warn";
  // Any non-empty string is taken as the level; a missing log section, or any other log field,
  // falls back to or is replaced by warn with timestamps on.
  if (auto it = root.find("log"); it != root.end() && it->is_object()) {
    if (auto l = it->find("level"); l != it->end() && l->is_string() && !l->get_ref<const std::string&>().empty())
      level = l->get<std::string>();
  }
  root["log"] = json{{"level", level}, {"timestamp", true}};

  // Experimental: only a loopback control API and a cache file in the core directory.
  json experimental = json::object();
  // experimental is rebuilt from scratch, so keys other than clash_api and cache_file are dropped,
  // and it becomes {} when neither is present.
  if (auto x = root.find("experimental"); x != root.end() && x->is_object()) {
    if (auto c = x->find("clash_api"); c != x->end() && c->is_object()) {
      std::string ec;
      if (auto e = c->find("external_controller"); e != c->end() && isText(*e)) ec = e->get<std::string>();
      if (!ec.starts_with(loopbackPrefix)) return refuse(clashLoopback);
      json clash = {{"external_controller", ec}};
      if (auto s = c->find("secret"); s != c->end() && isText(*s)) clash["secret"] = *s;
      experimental["clash_api"] = std::move(clash);
    }
    if (auto f = x->find("cache_file"); f != x->end() && f->is_object()) {
      auto e = f->find("enabled");
      // The path is always forced to cache.db. enabled is true only when it is the boolean true,
      // and only the two boolean store flags are copied.
      json cache = {{"enabled", e != f->end() && e->is_boolean() && e->get<bool>()}, {"path", "cache.db"}};
      for (const char* key : {"store_fakeip", "store_rdrc"}) {
        if (auto m = f->find(key); m != f->end() && m->is_boolean()) cache[key] = *m;
      }
      experimental["cache_file"] = std::move(cache);
    }
  }
  root["experimental"] = std::move(experimental);

  root.erase("services");

  // An inbounds value that is not an array is left as it is. Otherwise every entry must be an
  // object whose type is in allowedInbounds, and its tls block is removed.
  if (auto in = root.find("inbounds"); in != root.end() && in->is_array()) {
    for (auto& inbound : *in) {
      if (!inbound.is_object()) return refuse(badInbound);
      auto t = inbound.find("type");
      bool allowed = false;
      if (t != inbound.end() && t->is_string()) {
        const auto& type = t->get_ref<const std::string&>();
        for (auto a : allowedInbounds) allowed = allowed || type == a;
      }
      if (!allowed) return refuse(inboundNotAllowed);
      inbound.erase("tls");
    }
  }

  if (auto route = root.find("route"); route != root.end() && route->is_object()) {
    if (auto sets = route->find("rule_set"); sets != route->end() && sets->is_array()) {
      for (const auto& set : *sets) {
        // Entries that are not objects are skipped here and left for the core to judge.
        if (!set.is_object()) continue;
        auto t = set.find("type");
        if (t != set.end() && t->is_string() && t->get_ref<const std::string&>() == "local") return refuse(localRuleSet);
      }
    }
  }

  std::string out;
  out.reserve(text.size() + 64);
  // The modified tree is written with appendJson rather than nlohmann's dump, so its escaping and
  // number format apply.
  appendJson(out, root);
  return out;
}

}  // namespace tarn::service
