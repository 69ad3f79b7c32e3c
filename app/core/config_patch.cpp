/*
 * Produces the configuration the core starts with, from the subscription's own configuration.
 * prepareConfig edits a copy. It sets the control API and cache file under "experimental", names
 * each tun inbound when asked, and sets the default of the selector tagged "proxy" when it lists
 * the chosen tag. It then replaces the log settings. listAt and textEquals are read helpers that
 * accept a missing key but reject a key of the wrong kind by throwing ConfigTypeError.
 */
#include "core/config_patch.h"

namespace tarn {
namespace {

// The list under `key`, or nullptr when the key is absent; any other kind is a type error.
Json* listAt(Json& obj, const char* key, const char* what) {
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  // A present key of the wrong kind throws instead of being skipped.
  if (!it->is_array()) throw ConfigTypeError(std::string(what) + " is not a list");
  return &*it;
}

bool textEquals(const Json& obj, const char* key, const char* value) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

Json prepareConfig(const Json& config, int apiPort, const std::string& secret, const std::string& tag,
                   bool nameTunnel) {
  // Only an object can be patched. Any other kind throws before anything is copied.
  if (!config.is_object()) throw ConfigTypeError("configuration is not an object");
  // A value copy is as deep as an encode/decode round trip and keeps every number kind.
  Json copy = config;

  // A missing "experimental" is created. One that is present but not an object throws rather than
  // being overwritten.
  auto exp = copy.find("experimental");
  if (exp == copy.end()) {
    copy["experimental"] = Json::object();
    exp = copy.find("experimental");
  } else if (!exp->is_object()) {
    throw ConfigTypeError("\"experimental\" is not an object");
  }
  Json clash = Json::object();
  clash["external_controller"] = "127.0.0.1:" + std::to_string(apiPort);
  clash["secret"] = secret;
  Json cache = Json::object();
  cache["enabled"] = true;
  cache["path"] = "cache.db";
  (*exp)["clash_api"] = std::move(clash);
  (*exp)["cache_file"] = std::move(cache);

  if (Json* inbounds = listAt(copy, "inbounds", "\"inbounds\"")) {
    for (auto& in : *inbounds) {
      // Only entries of type "tun" are renamed, and only when nameTunnel is set. Non-object
      // entries are skipped.
      if (in.is_object() && textEquals(in, "type", "tun") && nameTunnel) in["interface_name"] = "Tarn";
    }
  }

  if (Json* outbounds = listAt(copy, "outbounds", "\"outbounds\"")) {
    for (auto& out : *outbounds) {
      // Only the selector tagged "proxy" is touched. Any other outbound stays as it was.
      if (!out.is_object() || !textEquals(out, "type", "selector") || !textEquals(out, "tag", "proxy")) continue;
      Json* members = listAt(out, "outbounds", "selector \"outbounds\"");
      if (!members) continue;
      for (const auto& m : *members) {
        // The default is set only when `tag` is one of the selector's string members. Otherwise
        // the selector keeps its own default.
        if (m.is_string() && m.get_ref<const std::string&>() == tag) {
          out["default"] = tag;
          break;
        }
      }
    }
  }

  // The whole log object is replaced, so any other log keys of the subscription are dropped.
  Json log = Json::object();
  log["level"] = "warn";
  log["timestamp"] = true;
  copy["log"] = std::move(log);
  return copy;
}

}  // namespace tarn
