/*
 * Builds a complete subscription configuration as ordered JSON, so keys serialize in the order
 * they are written here. Each tag in options.tags becomes one server outbound, a member of the
 * "Авто" latency group and a choice in the "proxy" selector after "Авто"; a direct outbound comes
 * last. With no tags, the selector offers only "Авто" and the group is empty. Routing sniffs
 * traffic, hijacks DNS, sends private addresses direct and the rest to "proxy"; the remote DNS
 * server is also reached through "proxy".
 */
#include "sample_config.h"

namespace tarn::testing {
namespace {

using Json = nlohmann::ordered_json;

// Lowercases ASCII letters only, which is enough for protocol names such as "VLESS" or "Trojan".
std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The outbound type comes from the text after the last " · " in the tag. That separator is four
// bytes (a space, a two-byte UTF-8 middle dot and a space), hence dot + 4: "🇳🇱 Амстердам · VLESS"
// at index 2 gives "vless" and host "s3.tarn.example". A tag without the separator, or with a
// protocol other than hysteria2 or trojan, gets a vless outbound, with its type overwritten to
// "vless".
Json serverOutbound(const std::string& tag, std::size_t index) {
  auto dot = tag.rfind(" \u00B7 ");
  std::string protocol = dot == std::string::npos ? "vless" : lower(tag.substr(dot + 4));
  std::string host = "s" + std::to_string(index + 1) + ".tarn.example";
  Json o = {{"type", protocol}, {"tag", tag}, {"server", host}, {"server_port", 443}};
  if (protocol == "hysteria2") {
    o["password"] = "sample-password-" + std::to_string(index + 1);
    o["tls"] = {{"enabled", true}, {"server_name", host}};
  } else if (protocol == "trojan") {
    o["password"] = "sample-password-" + std::to_string(index + 1);
    o["tls"] = {{"enabled", true}, {"server_name", host}};
  } else {
    o["type"] = "vless";
    o["uuid"] = "00000000-0000-4000-8000-00000000000" + std::to_string(index % 10);
    o["flow"] = "xtls-rprx-vision";
    o["tls"] = {{"enabled", true},
                {"server_name", "www.example.com"},
                {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                {"reality", {{"enabled", true}, {"public_key", "c2FtcGxlLXB1YmxpYy1rZXk"}, {"short_id", "0123abcd"}}}};
  }
  return o;
}

}  // namespace

nlohmann::ordered_json sampleSubscriptionConfig(const SampleConfigOptions& options) {
  Json selector = Json::array({"Авто"});
  Json group = Json::array();
  for (const auto& tag : options.tags) {
    selector.push_back(tag);
    group.push_back(tag);
  }
  Json outbounds = Json::array();
  outbounds.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", selector}, {"default", "Авто"}});
  outbounds.push_back({{"type", "urltest"},
                       {"tag", "Авто"},
                       {"outbounds", group},
                       {"url", options.probeUrl},
                       {"interval", "3m"},
                       {"tolerance", 50}});
  // Server outbounds keep the order of the tags, and index i numbers both the host and the
  // credentials.
  for (std::size_t i = 0; i < options.tags.size(); ++i) outbounds.push_back(serverOutbound(options.tags[i], i));
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});

  return Json{
      {"log", {{"level", "info"}, {"timestamp", true}}},
      {"dns",
       {{"servers", Json::array({{{"tag", "remote"}, {"address", "https://1.1.1.1/dns-query"}, {"detour", "proxy"}},
                                 {{"tag", "local"}, {"address", "local"}, {"detour", "direct"}}})},
        {"final", "remote"}}},
      {"inbounds", Json::array({{{"type", "tun"},
                                 {"tag", "tun-in"},
                                 {"interface_name", "tun0"},
                                 {"address", Json::array({"172.19.0.1/30"})},
                                 {"mtu", 9000},
                                 {"auto_route", true},
                                 {"strict_route", true},
                                 {"stack", "mixed"}}})},
      {"outbounds", outbounds},
      {"route",
       {{"rules", Json::array({{{"action", "sniff"}},
                               {{"protocol", "dns"}, {"action", "hijack-dns"}},
                               {{"ip_is_private", true}, {"outbound", "direct"}}})},
        {"final", "proxy"},
        {"auto_detect_interface", true}}},
      {"experimental", {{"cache_file", {{"enabled", true}}}}},
  };
}

}  // namespace tarn::testing
