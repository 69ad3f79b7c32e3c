// The stand-in core keeps the real core's contract: command line, failures, control API.
#include <gtest/gtest.h>

#include "eventually.h"
#include "harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarn::testing;
using nlohmann::json;

namespace {

// A port that was free a moment ago.
std::uint16_t freePort() {
  // Binding port 0 lets the OS pick a free loopback port. The acceptor closes on return, so
  // another process could take the port before it is used.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The config has a TUN inbound and a selector "proxy" over "a" and the latency group. The group
// covers "a" and "b", two VLESS outbounds. The control API listens on a free port behind a secret.
class FakeCore : public testing::Test {
 protected:
  void SetUp() override {
    // `dir` holds the config, the scenario and the core's working directory.
    dir = fs::canonical(tmp.path);
    port = freePort();
    config = {{"inbounds", json::array({{{"type", "tun"}, {"interface_name", "tarn"}}})},
              {"outbounds", json::array({{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"a", "Авто"}}},
                                         {{"type", "urltest"}, {"tag", "Авто"}, {"outbounds", {"a", "b"}}},
                                         {{"type", "vless"}, {"tag", "a"}},
                                         {{"type", "vless"}, {"tag", "b"}}})},
              {"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(port)}, {"secret", "s3cr3t"}}}}}};
    // The empty scenario is written before the environment variable names it, so the file exists
    // when a core starts. The CA variable is unset so that only the HTTPS test adds trust.
    scenario(json::object());
    ::setenv("TARN_FAKE_CORE_SCENARIO", (dir / "scenario.json").c_str(), 1);
    ::unsetenv("TARN_FAKE_CORE_CA");
  }
  void TearDown() override {
    if (core) {
      core->kill();
      core->wait();
    }
  }
  // The core reads this file while it runs, so a scenario can be changed in the middle of a test.
  void scenario(const json& s) { tarn::platform::writeFileAtomic(dir / "scenario.json", s.dump()); }
  std::vector<std::string> args(const char* mode) {
    // The config is rewritten on every call, so edits to `config` made after `SetUp` reach the
    // next run.
    tarn::platform::writeFileAtomic(dir / "config.json", config.dump());
    return {mode, "-c", (dir / "config.json").string(), "-D", dir.string()};
  }
  void run() {
    // Output is discarded, and `run` waits until the control port accepts a connection before
    // returning.
    core = tarn::platform::Process::start({TARN_FAKE_CORE, args("run"), dir, tarn::platform::OutputMode::discard});
    ASSERT_TRUE(eventually([&] {
      int fd = connectTo(port);
      if (fd >= 0) ::close(fd);
      return fd >= 0;
    }));
  }
  HttpResult api(const std::string& method, const std::string& target, const std::string& body = "") {
    HttpCall c{method, target, body};
    // The bearer token must match the secret in the config, or the core answers 401.
    c.authorization = "Bearer s3cr3t";
    return http(port, c);
  }
  // `url` must already be percent-encoded, because it is appended to the query unchanged.
  std::string delayPath(const std::string& tag, const std::string& url, int timeout = 2000) {
    return "/proxies/" + tag + "/delay?timeout=" + std::to_string(timeout) + "&url=" + url;
  }
  // The core's own /version, percent-encoded, so delay tests need no other server.
  std::string selfUrl() { return "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fversion"; }

  TempDir tmp;
  fs::path dir;
  std::uint16_t port = 0;
  json config;
  std::shared_ptr<tarn::platform::Process> core;
};

TEST_F(FakeCore, CheckPassesAndFailsLikeTheCore) {
  // Runs "check", capturing up to 4096 bytes of output.
  auto ok = tarn::platform::runCaptured({TARN_FAKE_CORE, args("check"), dir, {}}, 4096);
  EXPECT_EQ(ok.exit.code, 0u);
  EXPECT_EQ(ok.output, "");
  // A selector member with no matching outbound makes check fail with the core's exact message.
  config["outbounds"][0]["outbounds"].push_back("missing");
  auto bad = tarn::platform::runCaptured({TARN_FAKE_CORE, args("check"), dir, {}}, 4096);
  EXPECT_EQ(bad.exit.code, 1u);
  EXPECT_EQ(bad.output, "FATAL[0000] initialize outbound/selector[proxy]: outbound not found: missing\n");
  // A command line without the `-D` directory is a usage error that starts with FATAL.
  auto usage = tarn::platform::runCaptured({TARN_FAKE_CORE, {"run", "-c", "x"}, dir, {}}, 4096);
  EXPECT_EQ(usage.exit.code, 1u);
  EXPECT_EQ(usage.output.rfind("FATAL", 0), 0u);
}

TEST_F(FakeCore, TakenControlPortIsAFatalStartError) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The port stays bound by `taken` for the whole run, so the core cannot listen on it.
  config["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  auto r = tarn::platform::runCaptured({TARN_FAKE_CORE, args("run"), dir, {}}, 1 << 16);
  EXPECT_EQ(r.exit.code, 1u);
  EXPECT_NE(r.output.find("address already in use"), std::string::npos) << r.output;
}

TEST_F(FakeCore, ControlApi) {
  // The traffic numbers come back as the connection totals.
  scenario({{"traffic", {{"upload", 100}, {"download", 2000}}}});
  run();
  EXPECT_EQ(http(port, {"GET", "/version"}).status, 401u);
  HttpCall wrong{"GET", "/version"};
  wrong.authorization = "Bearer nope";
  EXPECT_EQ(http(port, wrong).status, 401u);
  EXPECT_EQ(api("GET", "/version").status, 200u);

  auto proxy = json::parse(api("GET", "/proxies/proxy").body);
  EXPECT_EQ(proxy["now"], "a");
  EXPECT_EQ(proxy["all"], json({"a", "Авто"}));
  auto put = api("PUT", "/proxies/proxy", R"({"name":"Авто"})");
  EXPECT_EQ(put.status, 204u);
  EXPECT_EQ(json::parse(api("GET", "/proxies/proxy").body)["now"], "Авто");
  // An unknown member is rejected with 400, and so is a PUT to "a", which is not a selector.
  EXPECT_EQ(api("PUT", "/proxies/proxy", R"({"name":"zzz"})").status, 400u);
  EXPECT_EQ(api("PUT", "/proxies/a", R"({"name":"b"})").status, 400u);
  // Tags arrive percent-encoded.
  EXPECT_EQ(json::parse(api("GET", "/proxies/%D0%90%D0%B2%D1%82%D0%BE").body)["all"], json({"a", "b"}));
  EXPECT_EQ(api("GET", "/proxies/nope").status, 404u);

  auto conns = json::parse(api("GET", "/connections").body);
  EXPECT_EQ(conns["uploadTotal"], 100);
  EXPECT_EQ(conns["downloadTotal"], 2000);
  EXPECT_EQ(api("DELETE", "/connections").status, 204u);
}

TEST_F(FakeCore, DelayTestsFetchTheUrl) {
  // "a" answers after 150 ms and "b" fails.
  scenario({{"outbounds", {{"a", {{"delayMs", 150}}}, {"b", {{"fail", "error"}}}}}});
  run();
  auto slow = api("GET", delayPath("a", selfUrl()));
  EXPECT_EQ(slow.status, 200u);
  EXPECT_GE(json::parse(slow.body)["delay"].get<int>(), 150);
  // The selector measures through its current member.
  EXPECT_GE(json::parse(api("GET", delayPath("proxy", selfUrl())).body)["delay"].get<int>(), 150);
  EXPECT_EQ(api("GET", delayPath("b", selfUrl())).body, "{\"message\":\"An error occurred in the delay test\"}\n");
  // A 100 ms timeout is below "a"'s 150 ms delay, so the test times out with 504.
  auto timeout = api("GET", delayPath("a", selfUrl(), 100));
  EXPECT_EQ(timeout.status, 504u);
  EXPECT_EQ(timeout.body, "{\"message\":\"Timeout\"}\n");
  EXPECT_EQ(api("GET", delayPath("a", "http%3A%2F%2F127.0.0.1%3A1%2F")).status, 503u);  // nothing listens there
  // A URL that cannot be used gives 400.
  EXPECT_EQ(api("GET", "/proxies/a/delay?url=x").status, 400u);

  // The latency group tests its members and moves to the fastest that answered.
  scenario({{"outbounds", {{"a", {{"delayMs", 300}}}, {"b", {{"delayMs", 10}}}}}});
  // A group delay call answers with one delay per member.
  auto group = json::parse(api("GET", "/group/%D0%90%D0%B2%D1%82%D0%BE/delay?timeout=2000&url=" + selfUrl()).body);
  EXPECT_GE(group["a"].get<int>(), 300);
  EXPECT_LT(group["b"].get<int>(), 300);
  EXPECT_EQ(json::parse(api("GET", "/proxies/%D0%90%D0%B2%D1%82%D0%BE").body)["now"], "b");
}

TEST_F(FakeCore, HttpsDelayTestTrustsTheTestCa) {
  auto key = dir / "key.pem", cert = dir / "cert.pem";
  auto made = tarn::platform::runCaptured(
      {"/usr/bin/openssl",
       {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1", "-keyout", key.string(), "-out", cert.string()},
       dir, {}},
      1 << 16);
  ASSERT_EQ(made.exit.code, 0u) << made.output;
  std::uint16_t tlsPort = freePort();
  // With `-www`, `s_server` answers an HTTP GET over TLS, which is what the delay test needs.
  auto server = tarn::platform::Process::start(
      {"/usr/bin/openssl",
       {"s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(tlsPort), "-cert", cert.string(), "-key", key.string()},
       dir, tarn::platform::OutputMode::discard});
  ASSERT_TRUE(eventually([&] {
    int fd = connectTo(tlsPort);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }));
  std::string url = "https%3A%2F%2F127.0.0.1%3A" + std::to_string(tlsPort) + "%2F";
  run();
  EXPECT_EQ(api("GET", delayPath("a", url)).status, 503u);  // an unknown CA is an error
  // The core is restarted so it picks up the CA variable set next at its start.
  core->kill();
  core->wait();
  ::setenv("TARN_FAKE_CORE_CA", cert.c_str(), 1);
  run();
  EXPECT_EQ(api("GET", delayPath("a", url)).status, 200u);
  server->kill();
  server->wait();
}

TEST_F(FakeCore, ScenarioStagesAnExitWhileRunning) {
  run();
  EXPECT_EQ(api("GET", "/version").status, 200u);
  // Rewriting the scenario while the core runs tells it to exit with code 3.
  scenario({{"exit", {{"code", 3}}}});
  EXPECT_EQ(core->wait().code, 3u);
  // Reset so `TearDown` does not kill a process that has already exited.
  core.reset();
}

}  // namespace
