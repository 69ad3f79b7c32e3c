// Times prepareConfig and serverGroups on a subscription with 2,000 servers (about 2 MB of
// JSON), side by side with one plain parse-and-dump of the same text, and prints the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "core/config_patch.h"
#include "core/servers.h"

namespace {

using tarn::Json;

// A configuration shaped like the backend's: a tun inbound, a selector and an urltest over
// every server, and one full outbound per server.
std::string generatedConfig(int servers) {
  // Tag combinations repeat only every 20 servers, and i / 20 differs between those, so all 2000
  // tags are distinct. For example, server 21 gets cities[1], block 1 and protocols[1].
  static const char* cities[] = {"🇩🇪 Франкфурт", "🇳🇱 Амстердам", "🇫🇮 Хельсинки", "🇺🇸 Нью-Йорк", "🇯🇵 Токио"};
  static const char* protocols[] = {"VLESS", "Trojan", "Hysteria2", "VMess"};
  Json tags = Json::array();
  Json outbounds = Json::array();
  for (int i = 0; i < servers; ++i) {
    std::string tag = std::string(cities[i % 5]) + " " + std::to_string(i / 20) + " \u00B7 " + protocols[i % 4];
    tags.push_back(tag);
    // Adding 100000000000 keeps the last UUID group at 12 digits, so server 7 gets 100000000007.
    outbounds.push_back(Json{
        {"type", "vless"},
        {"tag", tag},
        {"server", "node" + std::to_string(i) + ".edge.tarn.example"},
        {"server_port", 443},
        {"uuid", "3f1c2a9e-5b7d-4e21-9a6c-" + std::to_string(100000000000 + i)},
        {"flow", "xtls-rprx-vision"},
        {"packet_encoding", "xudp"},
        {"tls",
         {{"enabled", true},
          {"server_name", "www.microsoft.com"},
          {"alpn", Json::array({"h2", "http/1.1"})},
          {"min_version", "1.2"},
          {"max_version", "1.3"},
          {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
          {"reality",
           {{"enabled", true},
            {"public_key", "Zx9QmXb3Vt7LsKq1Wn4Hy2Rc8Pd6Gf0Ju5Ae3Ik7Mo9"},
            {"short_id", "a1b2c3d4e5f60718"}}}}},
        {"multiplex", {{"enabled", false}, {"protocol", "h2mux"}, {"max_connections", 4}, {"padding", true}}},
        {"transport", {{"type", "grpc"}, {"service_name", "tarn-grpc-" + std::to_string(i)}, {"idle_timeout", "15s"}}},
        {"domain_strategy", "prefer_ipv4"},
        {"connect_timeout", "5s"},
        {"tcp_fast_open", false},
        {"udp_fragment", true},
        {"routing_mark", 0},
        {"bind_interface", ""},
        {"detour", ""}});
  }
  // The selector lists every server tag plus the urltest group, while the urltest lists only
  // servers.
  Json selectorMembers = tags;
  selectorMembers.push_back("Авто");
  Json config = {
      {"log", {{"level", "info"}}},
      {"dns", {{"servers", Json::array({Json{{"tag", "remote"}, {"address", "https://1.1.1.1/dns-query"}}})}}},
      {"inbounds", Json::array({Json{{"type", "tun"},
                                     {"tag", "tun-in"},
                                     {"address", Json::array({"172.19.0.1/30"})},
                                     {"auto_route", true},
                                     {"strict_route", true},
                                     {"stack", "mixed"}}})},
      {"outbounds", Json::array()},
      {"route", {{"final", "proxy"}, {"auto_detect_interface", true}}},
  };
  // Groups come first, then the servers, then direct, which gives 2003 outbounds for 2000 servers.
  config["outbounds"].push_back(Json{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", selectorMembers}});
  config["outbounds"].push_back(Json{{"type", "urltest"}, {"tag", "Авто"}, {"outbounds", tags}, {"interval", "3m"}});
  // Each element is moved out of the local array, which is not read again.
  for (auto& o : outbounds) config["outbounds"].push_back(std::move(o));
  config["outbounds"].push_back(Json{{"type", "direct"}, {"tag", "direct"}});
  return config.dump();
}

const std::string& text() {
  // The text is generated once on first use, so no timed loop pays for building it.
  static const std::string t = generatedConfig(2000);
  return t;
}

const Json& parsed() {
  // The tree is parsed once and shared, so the patch and grouping benchmarks never include
  // parsing.
  static const Json j = Json::parse(text());
  return j;
}

void BM_ParseAndDump(benchmark::State& state) {
  // Each iteration parses and re-encodes the whole text, which is the baseline for the ratio
  // printed by main.
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text()).dump());
  // Bytes processed is the iteration count times the text length, which lets the library report
  // throughput.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_PrepareConfig(benchmark::State& state) {
  // This times patching alone on the cached tree, with the same arguments in every iteration.
  for (auto _ : state) benchmark::DoNotOptimize(tarn::prepareConfig(parsed(), 40123, "0123456789abcdef", "Авто", true));
}

// What a connect does with it: patch, then encode for the service.
void BM_PrepareConfigAndDump(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(tarn::prepareConfig(parsed(), 40123, "0123456789abcdef", "Авто", true).dump());
}

void BM_ServerGroups(benchmark::State& state) {
  // This times grouping on the same cached tree.
  for (auto _ : state) benchmark::DoNotOptimize(tarn::serverGroups(parsed()));
}

BENCHMARK(BM_ParseAndDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareConfig)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareConfigAndDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ServerGroups)->Unit(benchmark::kMillisecond);

// Median of a few timed runs, for the side-by-side ratio printed at the end.
template <typename F>
double medianMs(F&& f) {
  std::vector<double> runs;
  // The sorted runs give the median at index 7 of 15, so a few slow outliers do not move it.
  for (int i = 0; i < 15; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    runs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The registered benchmarks run first, honouring the library's command-line filters, before the
  // side-by-side report below.
  benchmark::RunSpecifiedBenchmarks();
  std::size_t servers = 0;
  // The server count is the sum of tags over all groups returned by serverGroups.
  for (const auto& g : tarn::serverGroups(parsed())) servers += g.tags.size();
  std::printf("configuration: %zu bytes, %zu servers\n", text().size(), servers);
  double base = medianMs([] { benchmark::DoNotOptimize(Json::parse(text()).dump()); });
  // These arguments differ from the benchmarks' arguments, but each lambda does the same kind of
  // work as its benchmark.
  double patch = medianMs([] { benchmark::DoNotOptimize(tarn::prepareConfig(parsed(), 1, "s", "Авто", true)); });
  double patchDump =
      medianMs([] { benchmark::DoNotOptimize(tarn::prepareConfig(parsed(), 1, "s", "Авто", true).dump()); });
  double groups = medianMs([] { benchmark::DoNotOptimize(tarn::serverGroups(parsed())); });
  std::printf("median ms: parse+dump %.2f | prepareConfig %.2f | prepareConfig+dump %.2f | serverGroups %.2f\n", base,
              patch, patchDump, groups);
  // For example, 12 ms of patching over a 6 ms baseline prints 2.00, within the stated target.
  std::printf("ratio prepareConfig / parse+dump = %.2f (target <= 2.5); with dump %.2f\n", patch / base,
              patchDump / base);
  benchmark::Shutdown();
  return 0;
}
