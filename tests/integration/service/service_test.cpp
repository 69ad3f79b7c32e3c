/*
 * Drives the real service through ServiceRun. Each test hands the fake core a JSON scenario, then
 * checks the HTTP answers, the files the service writes, and the processes that processesIn finds
 * in the core directory. Scenario keys such as check, run, output, delayMs and exitAfterMs decide
 * what each launch of the fake core does. Timing tests measure the service's timeouts with
 * steady_clock and allow a margin on both sides. The last test runs the service binary directly to
 * check its command line.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <regex>

#include "eventually.h"
#include "harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tarn::testing;
using nlohmann::json;

namespace {

// Carries fields the service's policy removes (a log output path, inbound tls, services);
// StartStatusLogStop compares the core's config.json against the rewritten form.
const std::string goodConfig =
    R"({"log":{"level":"info","output":"/tmp/evil.log"},"inbounds":[{"type":"mixed","tls":{}}],)"
    R"("outbounds":[{"type":"direct","tag":"direct"}],"services":[{"type":"derp"}]})";

// quietRun() gives {"run":{"quiet":true,"output":[]}}; a passed array becomes the lines the core
// prints while running.
json quietRun(json output = json::array()) { return {{"run", {{"quiet", true}, {"output", std::move(output)}}}}; }

// Masking with perms::all drops the setuid, setgid and sticky bits, so only rwx bits are compared.
fs::perms modeOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// Counts newlines plus one: "a\nb" gives 2, "a\n" also gives 2, and "" gives 0. The log bodies
// compared here carry no trailing newline.
std::size_t countLines(const std::string& s) { return s.empty() ? 0 : std::count(s.begin(), s.end(), '\n') + 1; }

long vmHwmKiB(long pid) {
  auto status = readText("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  // VmHWM is the peak resident size in kB. stol skips the spaces after the 6-character label, and
  // -1 means the field was absent.
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

}  // namespace

TEST(Service, DiscoveryFileAndDirectories) {
  ServiceRun s;
  std::string record = readText(s.discovery());
  // Exact key order and no whitespace; the token is 48 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(record, std::regex(R"(\{"port":[0-9]+,"token":"[0-9a-f]{48}","version":"1\.0\.13"\})")))
      << record;
  using P = fs::perms;
  // That is 0644 for the discovery file, 0755 for the data directory, and 0700 for core and
  // update.
  EXPECT_EQ(modeOf(s.discovery()), P::owner_read | P::owner_write | P::group_read | P::others_read);
  EXPECT_EQ(modeOf(s.data()), P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
  EXPECT_EQ(modeOf(s.data() / "core"), P::owner_all);
  EXPECT_EQ(modeOf(s.data() / "update"), P::owner_all);

  auto status = s.get("/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.headers["content-type"], "application/json");
  EXPECT_EQ(status.body, "{\"state\":\"stopped\",\"version\":\"1.0.13\"}\n");
  auto log = s.get("/log");
  EXPECT_EQ(log.status, 200u);
  EXPECT_EQ(log.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(log.body, "");

  // A second life draws a new token; the first file went with the first life.
  std::string firstToken = s.token();
  // A SIGTERM exit reports code 0 and removes the discovery file.
  EXPECT_EQ(s.terminate(), 0u);
  EXPECT_FALSE(fs::exists(s.discovery()));
  // Reuses the same data directory and waits for a fresh discovery file.
  s.start();
  EXPECT_NE(s.token(), firstToken);
  EXPECT_EQ(s.get("/status").status, 200u);
}

TEST(Service, Guard) {
  ServiceRun s;
  const std::string host = "127.0.0.1:" + std::to_string(s.port());
  struct Row {
    const char* what;
    std::optional<std::string> host, authorization;
    unsigned status;
  };
  std::string wrong = s.token();
  // Flipping the last character between '0' and '1' keeps the value hex and makes it differ from
  // the token in exactly one place.
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  for (const auto& r : std::vector<Row>{
           {"bearer", host, "Bearer " + s.token(), 200},
           {"token alone", host, s.token(), 200},
           {"lowercase bearer", host, "bearer " + s.token(), 403},
           {"wrong token", host, "Bearer " + wrong, 403},
           {"no authorization", host, std::nullopt, 403},
           {"localhost", "localhost:" + std::to_string(s.port()), "Bearer " + s.token(), 403},
           {"address without port", "127.0.0.1", "Bearer " + s.token(), 403},
       }) {
    HttpCall c{"GET", "/status"};
    c.host = r.host;
    c.authorization = r.authorization;
    auto res = http(s.port(), c);
    EXPECT_EQ(res.status, r.status) << r.what;
    if (r.status == 403) {
      EXPECT_EQ(res.body, "forbidden\n") << r.what;
      EXPECT_EQ(res.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(res.headers["x-content-type-options"], "nosniff");
    }
  }
  // Routing answers before the guard: no token needed.
  auto missing = http(s.port(), {"GET", "/nope"});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, "404 page not found\n");
  auto wrongMethod = http(s.port(), {"DELETE", "/status"});
  EXPECT_EQ(wrongMethod.status, 405u);
  // /status allows GET and HEAD, while /start, checked next, allows only POST.
  EXPECT_EQ(wrongMethod.headers["allow"], "GET, HEAD");
  EXPECT_EQ(http(s.port(), {"GET", "/start"}).headers["allow"], "POST");
  // The query is not part of the path.
  EXPECT_EQ(s.get("/status?x=1").status, 200u);
  // HEAD runs the GET route and sends no body.
  auto head = s.call({"HEAD", "/status"});
  EXPECT_EQ(head.status, 200u);
  // This is the byte length of the GET body {"state":"stopped","version":"1.0.13"} plus its
  // newline.
  EXPECT_EQ(head.headers["content-length"], "39");
  EXPECT_EQ(head.body, "");
  // Without a token, HEAD is refused just as GET is.
  EXPECT_EQ(http(s.port(), {"HEAD", "/status"}).status, 403u);
}

TEST(Service, StartStatusLogStop) {
  ServiceRun s(quietRun(json::array({{{"text", "core says hi"}}})).dump());
  auto started = s.post("/start", goodConfig);
  EXPECT_EQ(started.status, 200u);
  EXPECT_EQ(started.body, "{\"ok\":true}\n");
  EXPECT_EQ(s.get("/status").body, "{\"state\":\"running\",\"version\":\"1.0.13\"}\n");
  // The core got the policy's rewrite, not the app's text.
  EXPECT_EQ(readText(s.coreDir() / "config.json"),
            R"({"experimental":{},"inbounds":[{"type":"mixed"}],"log":{"level":"info","timestamp":true},)"
            R"("outbounds":[{"tag":"direct","type":"direct"}]})");
  // Exactly one process has the core directory as its cwd: the running core.
  EXPECT_EQ(processesIn(s.coreDir()), 1);
  // Core output reaches the log asynchronously, so it is polled.
  EXPECT_TRUE(eventually([&] { return s.get("/log").body == "core says hi"; }));

  EXPECT_EQ(s.post("/stop").body, "{\"ok\":true}\n");
  EXPECT_EQ(s.get("/status").body, "{\"state\":\"stopped\",\"version\":\"1.0.13\"}\n");
  EXPECT_EQ(processesIn(s.coreDir()), 0);
  EXPECT_EQ(s.get("/log").body, "core says hi");  // a stop adds no exit entry
  // A second stop with nothing running still answers 200.
  EXPECT_EQ(s.post("/stop").status, 200u);       // nothing running: still fine
}

TEST(Service, StartErrors) {
  // The check phase prints two lines and then fails with this message.
  ServiceRun s(json{{"check", {{"output", json::array({{{"text", "line one"}}, {{"text", "line two"}}})},
                               {"fail", "outbound/vless[x]: missing server"}}}}
                   .dump());
  struct Row {
    std::string body;
    std::string answer;
  };
  // The first four bodies fail the service's own config checks before any core runs. goodConfig
  // passes those checks and reaches the fake core's check, which fails.
  for (const auto& [body, answer] : std::vector<Row>{
           {"", R"({"detail":"config is not a JSON object","error":"config"})"},
           {"[1]", R"({"detail":"config is not a JSON object","error":"config"})"},
           {R"({"inbounds":["tun"]})", R"({"detail":"bad inbound","error":"config"})"},
           {R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:1"}}})",
            R"({"detail":"clash_api must listen on 127.0.0.1","error":"config"})"},
           {goodConfig, R"({"detail":"check failed","error":"start"})"},
       }) {
    auto r = s.post("/start", body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, answer + "\n") << body;
  }
  // The failed check's output is one entry.
  EXPECT_EQ(s.get("/log").body, "line one\nline two\nFATAL[0000] outbound/vless[x]: missing server");
  EXPECT_EQ(s.get("/status").body, "{\"state\":\"stopped\",\"version\":\"1.0.13\"}\n");
}

TEST(Service, CoreThatExitsByItself) {
  // The core exits with code 1 by itself 50 ms after it starts running.
  ServiceRun s(json{{"run", {{"exitAfterMs", 50}, {"exitCode", 1}}}}.dump());
  ASSERT_EQ(s.post("/start", goodConfig).status, 200u);
  EXPECT_TRUE(eventually([&] { return s.get("/status").body.find("stopped") != std::string::npos; }));
  auto log = s.get("/log").body;
  // A core exiting on its own gets an exit entry naming its code, unlike a requested stop.
  EXPECT_EQ(lastLine(log), "Ядро завершилось с кодом 1");
  EXPECT_NE(log.find("sing-box started"), std::string::npos);
}

TEST(Service, KeepsTheLast300Lines) {
  json output = json::array();
  for (int i = 1; i <= 301; ++i) output.push_back({{"text", "line " + std::to_string(i)}});
  ServiceRun s(quietRun(output).dump());
  ASSERT_EQ(s.post("/start", goodConfig).status, 200u);
  ASSERT_TRUE(eventually([&] { return lastLine(s.get("/log").body) == "line 301"; }));
  auto log = s.get("/log").body;
  EXPECT_EQ(countLines(log), 300u);
  EXPECT_EQ(log.substr(0, 7), "line 2\n");
}

TEST(Service, StartWhileRunningReplacesTheCore) {
  ServiceRun s(quietRun(json::array({{{"text", "first"}}})).dump());
  ASSERT_EQ(s.post("/start", goodConfig).status, 200u);
  ASSERT_TRUE(eventually([&] { return s.get("/log").body == "first"; }));
  // Written between the two starts, so only the second core launch reads the new scenario; the
  // exact "second" match shows that a new start leaves no earlier lines in the log.
  s.setScenario(quietRun(json::array({{{"text", "second"}}})).dump());
  ASSERT_EQ(s.post("/start", goodConfig).status, 200u);
  EXPECT_TRUE(eventually([&] { return s.get("/log").body == "second"; }));
  // The first core is gone and its replacement is the one process left.
  EXPECT_EQ(processesIn(s.coreDir()), 1);
}

TEST(Service, StopOvertakesAStartInItsCheck) {
  // The check lasts 20 s, so the start stays inside it for the whole test.
  ServiceRun s(json{{"check", {{"delayMs", 20000}}}}.dump());
  // Runs on its own thread because the POST blocks until the check ends or is cancelled.
  auto start = std::async(std::launch::async, [&] { return s.post("/start", goodConfig); });
  // The process that is checking appears in the core directory, which shows the start has reached
  // its check.
  ASSERT_TRUE(eventually([&] { return processesIn(s.coreDir()) == 1; }));
  // Status and log answer while the start waits.
  EXPECT_EQ(s.get("/status").status, 200u);
  EXPECT_EQ(s.post("/stop").status, 200u);
  auto answer = start.get();
  // The cancelled start answers well before the 20 s delay would end.
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(answer.body, "{\"detail\":\"start cancelled\",\"error\":\"start\"}\n");
  EXPECT_EQ(s.get("/status").body, "{\"state\":\"stopped\",\"version\":\"1.0.13\"}\n");
  EXPECT_TRUE(eventually([&] { return processesIn(s.coreDir()) == 0; }));
}

TEST(Service, ShutdownWithARequestInFlight) {
  ServiceRun s;
  // A start whose body never finishes arriving: the server waits for it, but only 2 seconds.
  int fd = connectTo(s.port());
  ASSERT_GE(fd, 0);
  // Declares 100 body bytes but sends only five, so the server keeps waiting for the rest.
  std::string request = "POST /start HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                        "\r\nAuthorization: Bearer " + s.token() + "\r\nContent-Length: 100\r\n\r\n{\"a\":";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // An idle keep-alive connection is closed at once.
  int idle = connectTo(s.port());
  ASSERT_GE(idle, 0);
  EXPECT_EQ(s.get("/status").status, 200u);  // the request is being served before the signal
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(s.terminate(), 0u);
  auto took = std::chrono::steady_clock::now() - began;
  // Shutdown waits about 2 s for the unfinished body; the bounds allow for scheduling jitter.
  EXPECT_GT(took, 1500ms);
  EXPECT_LT(took, 3500ms);
  char c;
  // A result of 0 or less means the server closed or reset each connection.
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);
  EXPECT_LE(::recv(idle, &c, 1, 0), 0);
  ::close(fd);
  ::close(idle);
  EXPECT_FALSE(fs::exists(s.discovery()));
}

TEST(Service, ShutdownDuringACheckAnswersTheStart) {
  ServiceRun s(json{{"check", {{"delayMs", 20000}}}}.dump());
  auto start = std::async(std::launch::async, [&] { return s.post("/start", goodConfig); });
  ASSERT_TRUE(eventually([&] { return processesIn(s.coreDir()) == 1; }));
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(s.terminate(), 0u);
  // Shutdown does not wait out the 20 s check.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3500ms);
  EXPECT_EQ(start.get().body, "{\"detail\":\"start cancelled\",\"error\":\"start\"}\n");
  EXPECT_FALSE(fs::exists(s.discovery()));
  EXPECT_TRUE(eventually([&] { return processesIn(s.coreDir()) == 0; }));
}

TEST(Service, ShutdownStopsTheCore) {
  ServiceRun s(quietRun().dump());
  ASSERT_EQ(s.post("/start", goodConfig).status, 200u);
  EXPECT_EQ(s.terminate(), 0u);
  EXPECT_EQ(processesIn(s.coreDir()), 0);
  EXPECT_FALSE(fs::exists(s.discovery()));
}

TEST(Service, BodyLimits) {
  ServiceRun s;
  // Cut at 8 MiB, the rest unread: no complete JSON, and the connection is not reused.
  std::string big = "{\"x\":\"" + std::string(8 << 20, 'a') + "\"}";
  auto cut = s.post("/start", big);
  EXPECT_EQ(cut.body, "{\"detail\":\"config is not a JSON object\",\"error\":\"config\"}\n");
  EXPECT_TRUE(cut.closed);

  std::string late = "{\"path\":\"" + std::string(4100, 'p') + "\"}";
  struct Row {
    std::string body;
    unsigned status;
    std::string answer;
  };
  // Bodies that are empty, not objects, lack a string path, or carry a 4100-character path fail
  // with 400 path. A usable path with extra keys or trailing text passes this check and fails
  // later with 502 manifest.
  for (const auto& [body, status, answer] : std::vector<Row>{
           {"", 400, R"({"error":"path"})"},
           {R"({"path":""})", 400, R"({"error":"path"})"},
           {R"({"path":7})", 400, R"({"error":"path"})"},
           {R"(["x"])", 400, R"({"error":"path"})"},
           {late, 400, R"({"error":"path"})"},
           {R"({"path":"C:/Tarn-Setup.exe","other":1})", 502, R"({"error":"manifest"})"},
           {R"({"path":"x"} trailing)", 502, R"({"error":"manifest"})"},
       }) {
    auto r = s.post("/update", body);
    EXPECT_EQ(r.status, status) << body.substr(0, 40);
    EXPECT_EQ(r.body, answer + "\n") << body.substr(0, 40);
  }
}

// Reads one /status answer from a raw connection; empty when the connection ended first.
std::string readStatusAnswer(int fd) {
  std::string got;
  char buf[512];
  // Reads until "}\n", the end of a JSON body. This relies on each answer being a single JSON
  // line.
  while (got.find("}\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(Service, UnfinishedHeaderIsDroppedAfterFiveSecondsIdleKeepAliveIsNot) {
  ServiceRun s;
  const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                              "\r\nAuthorization: Bearer " + s.token() + "\r\n\r\n";
  int kept = connectTo(s.port());
  ASSERT_GE(kept, 0);
  ASSERT_EQ(::send(kept, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // rfind at position 0 tests whether the answer begins with the status line.
  EXPECT_EQ(readStatusAnswer(kept).rfind("HTTP/1.1 200", 0), 0u);

  int fd = connectTo(s.port());
  ASSERT_GE(fd, 0);
  // Headers with no closing blank line, so the request never completes.
  std::string partial = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(fd, partial.data(), partial.size(), 0), static_cast<ssize_t>(partial.size()));
  auto began = std::chrono::steady_clock::now();
  char c;
  // recv returns 0 on an orderly close by the server.
  EXPECT_EQ(::recv(fd, &c, 1, 0), 0);  // blocks until the server closes
  auto waited = std::chrono::steady_clock::now() - began;
  // The 4.5–7 s bounds bracket a header timeout of about 5 s.
  EXPECT_GT(waited, 4500ms);
  EXPECT_LT(waited, 7000ms);
  ::close(fd);

  // The keep-alive connection idled as long and still serves.
  ASSERT_EQ(::send(kept, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(readStatusAnswer(kept).rfind("HTTP/1.1 200", 0), 0u);
  ::close(kept);
}

TEST(Service, FloodNeitherBlocksNorGrows) {
  // A 5 MiB output, a million repeated lines, then a final "done" marker.
  ServiceRun s(quietRun(json::array({{{"bytes", 5 << 20}}, {{"text", "flood line"}, {"repeat", 1000000}},
                                     {{"text", "done"}}}))
                   .dump());
  ASSERT_EQ(s.post("/start", goodConfig).status, 200u);
  EXPECT_EQ(s.get("/status").status, 200u);
  // A 30 s limit gives the service time to consume the whole flood.
  ASSERT_TRUE(eventually([&] { return lastLine(s.get("/log").body) == "done"; }, 30s));
  auto log = s.get("/log").body;
  EXPECT_EQ(countLines(log), 300u);
  EXPECT_EQ(s.get("/status").body, "{\"state\":\"running\",\"version\":\"1.0.13\"}\n");
  // The log holds 300 short lines; the 5 MiB line was cut to 1 MiB and is long gone.
  EXPECT_LT(vmHwmKiB(s.pid()), 64 * 1024);
}

TEST(ServiceCli, UsageUnknownCommandAndInstallWithoutSystemd) {
  auto run = [](std::vector<std::string> args) {
    // Runs the built service binary itself, not the copy made by ServiceRun.
    return tarn::platform::runCaptured({TARN_SERVICE_EXE, std::move(args), {}, {}}, 4096);
  };
  auto usage = run({});
  EXPECT_EQ(usage.exit.code, 0u);
  // With no arguments it prints usage and exits 0.
  EXPECT_EQ(usage.output, "tarn-service: install | uninstall | debug\n");
  auto unknown = run({"instal"});
  EXPECT_EQ(unknown.exit.code, 1u);
  // An unknown command is echoed back in quotes, with exit code 1.
  EXPECT_EQ(unknown.output, "unknown command \"instal\"\n");
  if (fs::exists("/run/systemd/system")) GTEST_SKIP() << "systemd runs here: install would change this machine";
  for (const char* command : {"install", "uninstall"}) {
    auto r = run({command});
    EXPECT_EQ(r.exit.code, 1u);
    EXPECT_EQ(r.output, "systemd is not running on this machine (no /run/systemd/system)\n");
  }
}
