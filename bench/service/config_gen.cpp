/*
 * Builds a large configuration text by adding one server outbound and one route rule per step
 * until an estimated size reaches the requested bytes. The result is then dumped with indentation.
 * build's estimate counts compact dumps plus a fixed allowance, so the indented text comes out
 * larger than requested. generateConfig therefore shrinks the target in proportion and rebuilds,
 * at most four times. ordered_json keeps keys in insertion order, so the output follows the order
 * written here.
 */
#include "config_gen.h"

#include <nlohmann/json.hpp>

namespace {

std::string build(std::size_t bytes) {
  using nlohmann::ordered_json;
  ordered_json config = {
      {"log", {{"level", "info"}, {"timestamp", true}}},
      {"dns", {{"servers", {{{"tag", "remote"}, {"address", "https://1.1.1.1/dns-query"}, {"detour", "proxy"}}}}}},
      {"inbounds", {{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "tarn"}, {"address", {"172.19.0.1/30"}},
                     {"auto_route", true}, {"strict_route", true}, {"stack", "mixed"}}}},
      {"experimental",
       {{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", "0123456789abcdef"}}},
        {"cache_file", {{"enabled", true}, {"path", "cache.db"}}}}},
  };
  ordered_json outbounds = ordered_json::array();
  ordered_json rules = ordered_json::array();
  ordered_json tags = ordered_json::array();
  // Because the estimate starts at 2000, a request of 2000 bytes or less produces no servers at
  // all.
  std::size_t approx = 2000;
  // The loop checks only before each step, so the last server can push the estimate past the
  // request.
  for (int i = 0; approx < bytes; ++i) {
    std::string tag = "🇳🇱 Нидерланды " + std::to_string(i) + " <VLESS & Reality>";
    // The weight cycles through 0.25, 1.25 and so on up to 6.25 as i % 7 runs from 0 to 6.
    ordered_json ob = {{"type", "vless"},
                       {"tag", tag},
                       {"server", "nl" + std::to_string(i) + ".tarn.example"},
                       {"server_port", 443},
                       {"uuid", "6f1c2a4e-9b1d-4c55-8e2f-" + std::to_string(100000000000 + i)},
                       {"flow", "xtls-rprx-vision"},
                       {"packet_encoding", "xudp"},
                       {"tls",
                        {{"enabled", true},
                         {"server_name", "www.example.com"},
                         {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
                         {"reality", {{"enabled", true}, {"public_key", "pZ3kQ8v1bX0y7H2uL5sN9dR4tG6wE8qA1cV3mJ0kF2o"}, {"short_id", "0a1b2c3d"}}}}},
                       {"multiplex", {{"enabled", false}, {"padding", false}, {"max_connections", 4}, {"min_streams", 4}}},
                       {"weight", 0.25 + i % 7}};
    ordered_json rule = {{"domain_suffix", {"site" + std::to_string(i) + ".example", "cdn" + std::to_string(i) + ".example"}},
                         {"ip_cidr", {"10." + std::to_string(i % 256) + ".0.0/16"}},
                         {"outbound", i % 3 == 0 ? "direct" : "proxy"}};
    // Each step adds both compact dumps, the tag once more and 120 bytes of allowance.
    approx += ob.dump().size() + rule.dump().size() + tag.size() + 120;
    tags.push_back(tag);
    outbounds.push_back(std::move(ob));
    rules.push_back(std::move(rule));
  }
  ordered_json selector = {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", tags}};
  selector["outbounds"].push_back("Авто");
  // Inserting at the front gives the final order: selector, urltest, servers, then direct.
  outbounds.insert(outbounds.begin(), selector);
  outbounds.insert(outbounds.begin() + 1, {{"type", "urltest"}, {"tag", "Авто"}, {"outbounds", tags}, {"interval", "3m"}});
  outbounds.push_back({{"type", "direct"}, {"tag", "direct"}});
  config["outbounds"] = std::move(outbounds);
  config["route"] = {{"rules", std::move(rules)},
                     {"rule_set", {{{"type", "remote"}, {"tag", "geoip-ru"}, {"url", "https://tarn.example/geoip-ru.srs"}}}},
                     {"final", "proxy"}};
  // Indenting by two spaces makes the text longer than the compact estimate.
  return config.dump(2);
}

}  // namespace

std::string generateConfig(std::size_t bytes) {
  // The estimate counts compact text; scale it until the indented file fits.
  std::size_t target = bytes;
  std::string config = build(target);
  // Rebuilds happen only while the text is too large, so output already within the limit returns
  // after one build.
  for (int i = 0; i < 4 && config.size() > bytes; ++i) {
    // The target is scaled by requested over actual size with a 0.5% margin. For example, asking
    // 1000000 and getting 1250000 gives 1000000 × 0.8 × 0.995 = 796000.
    target = static_cast<std::size_t>(static_cast<double>(target) * bytes / config.size() * 0.995);
    config = build(target);
  }
  // After four rebuilds, the text is returned even if it is still larger than requested.
  return config;
}
