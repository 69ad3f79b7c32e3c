#pragma once
// A realistic subscription configuration as the vendor backend serves it: a tun inbound,
// the "proxy" selector over every server and "Авто", the "Авто" latency group, the servers
// and a direct outbound. The fake backend serves it; tests and the demo reuse it.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarn::testing {

struct SampleConfigOptions {
  // Server tags, "<location> · <protocol>"; the protocol picks the outbound type.
  std::vector<std::string> tags = {"🇩🇪 Франкфурт · VLESS", "🇩🇪 Франкфурт · Hysteria2", "🇳🇱 Амстердам · VLESS",
                                   "🇫🇮 Хельсинки · Trojan"};
  // What the "Авто" group measures its delays against.
  std::string probeUrl = "https://tarn.example/generate_204";
};

nlohmann::ordered_json sampleSubscriptionConfig(const SampleConfigOptions& options = {});

}  // namespace tarn::testing
