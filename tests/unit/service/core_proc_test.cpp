/*
 * Drives coreProc, which runs the core as a child process, against a fake core whose check and run
 * phases are scripted by a JSON scenario file named in TARN_FAKE_CORE_SCENARIO. Each test writes a
 * scenario and calls start, which writes config.json, sweeps strays once and runs a check before
 * the long-running core. The test then watches status and log; the log keeps up to 300 trimmed
 * entries. TearDown closes the core and waits until no live process has the core directory as its
 * working directory, which is how leaked children are caught.
 */
#include "tarn/service/core_proc.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "eventually.h"
#include "tarn/platform/files.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tarn::service::coreProc;
using tarn::testing::eventually;
using tarn::testing::TempDir;

namespace {

// A minimal config the fake core accepts.
const std::string config = R"({"outbounds":[{"type":"direct","tag":"direct"}]})";
// Start of the entry added when the core exits on its own; the exit code follows it.
const std::string exitText = "Ядро завершилось с кодом ";

// Processes whose working directory is `dir`: the cores this test started, and nobody else's.
int processesIn(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  // Errors listing /proc or reading one process's link are ignored, and a process that vanishes
  // between the two reads is skipped.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::error_code le;
    if (fs::read_symlink(e.path() / "cwd", le) == dir && !le) {
      std::string stat;
      try {
        stat = tarn::platform::readFile(e.path() / "stat");
      } catch (...) {
        continue;
      }
      auto close = stat.rfind(')');
      // Zombies do not count, so an exited but unreaped child does not fail the check; the bounds
      // test guards against a truncated stat line.
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') ++n;
    }
  }
  return n;
}

// Returns the text after the last newline, or all of it when the log has a single entry.
std::string lastEntry(const std::string& log) {
  auto nl = log.rfind('\n');
  return nl == std::string::npos ? log : log.substr(nl + 1);
}

class CoreProc : public testing::Test {
 protected:
  void SetUp() override {
    // canonical matters because /proc/<pid>/cwd holds the resolved path, which processesIn
    // compares exactly.
    coreDir = fs::canonical(tmp.path) / "core";
    fs::create_directories(coreDir);
    scenarioFile = tmp.path / "scenario.json";
    // Every test starts from the empty scenario, and setenv with overwrite points the fake core at
    // this test's file.
    setScenario(json::object());
    ::setenv("TARN_FAKE_CORE_SCENARIO", scenarioFile.c_str(), 1);
    core = make(TARN_FAKE_CORE);
  }
  void TearDown() override {
    core->close();
    EXPECT_TRUE(eventually([&] { return processesIn(coreDir) == 0; }));
  }
  std::shared_ptr<coreProc> make(const fs::path& exe) {
    tarn::service::CoreOptions o;
    o.dir = coreDir;
    o.exe = exe;
    // killStrays only counts calls, so sweeps shows how many starts swept.
    o.killStrays = [this] { ++sweeps; };
    return coreProc::newCore(o);
  }
  void setScenario(const json& s) { tarn::platform::writeFileAtomic(scenarioFile, s.dump()); }
  // Builds a run-phase scenario with quiet set and the given output lines.
  static json quietRun(json output) { return {{"run", {{"quiet", true}, {"output", std::move(output)}}}}; }

  TempDir tmp;
  fs::path coreDir, scenarioFile;
  std::shared_ptr<coreProc> core;
  std::atomic<int> sweeps{0};
};

TEST_F(CoreProc, StopWithNothingRunningDoesNothing) {
  core->stop();
  EXPECT_EQ(core->status(), "stopped");
  EXPECT_EQ(core->log(), "");
}

TEST_F(CoreProc, FailedCheckKeepsItsOutputAsOneEntry) {
  setScenario({{"check", {{"output", json::array({{{"text", "one"}, {"stream", "stdout"}}, {{"text", "two"}}})},
                          {"fail", "bad thing"}}}});
  // A failing check returns "check failed" and leaves the core stopped, yet the config has already
  // been written and strays swept once.
  EXPECT_EQ(core->start(config), "check failed");
  EXPECT_EQ(core->status(), "stopped");
  EXPECT_EQ(tarn::platform::readFile(coreDir / "config.json"), config);
  EXPECT_EQ(sweeps.load(), 1);
  std::string log = core->log();
  // The check's stdout and stderr lines and its FATAL line are joined into one log entry that
  // spans three lines.
  EXPECT_EQ(log, "one\ntwo\nFATAL[0000] bad thing");
  // One entry: 299 more leave it whole as the oldest of 300.
  for (int i = 0; i < 299; ++i) core->addLog("x");
  // After 299 more entries the log holds 300, the limit, so the check's entry is still first and
  // whole.
  EXPECT_EQ(core->log().substr(0, log.size() + 1), log + "\n");
}

TEST_F(CoreProc, MissingCoreFailsTheCheckWithAnEmptyLog) {
  auto missing = make(coreDir / "no-such-core");
  // A core that cannot be started fails like a rejected check but adds nothing to the log.
  EXPECT_EQ(missing->start(config), "check failed");
  EXPECT_EQ(missing->log(), "");
  EXPECT_EQ(missing->status(), "stopped");
}

TEST_F(CoreProc, ConfigRejectedByTheCore) {
  EXPECT_EQ(core->start(R"({"inbounds":[{"type":"bogus"}]})"), "check failed");
  // The fake core's own FATAL line becomes the whole log.
  EXPECT_EQ(core->log(), "FATAL[0000] create inbound[0]: unknown inbound type: bogus");
}

TEST_F(CoreProc, CoreExitingByItselfIsLoggedLast) {
  setScenario({{"run", {{"output", json::array({{{"text", "hello"}}})}, {"exitAfterMs", 100}, {"exitCode", 1}}}});
  // nullopt from start means the core is running; it then exits with code 1 after 100 ms.
  EXPECT_EQ(core->start(config), std::nullopt);
  EXPECT_TRUE(eventually([&] { return core->status() == "stopped"; }));
  std::string log = core->log();
  // The exit entry comes after everything the core printed.
  EXPECT_EQ(lastEntry(log), exitText + "1");
  EXPECT_NE(log.find("hello\n"), std::string::npos);
}

TEST_F(CoreProc, StoppedCoreLeavesNoExitEntry) {
  setScenario(quietRun(json::array({{{"text", "up"}}})));
  ASSERT_EQ(core->start(config), std::nullopt);
  EXPECT_EQ(core->status(), "running");
  ASSERT_TRUE(eventually([&] { return core->log() == "up"; }));
  // stop returns only once the core has ended, as the process count is already zero, and it adds
  // no exit entry.
  core->stop();
  EXPECT_EQ(core->status(), "stopped");
  EXPECT_EQ(processesIn(coreDir), 0);
  EXPECT_EQ(core->log(), "up");
}

TEST_F(CoreProc, KeepsTheLast300Lines) {
  json output = json::array();
  std::string want;
  for (int i = 1; i <= 301; ++i) {
    output.push_back({{"text", "line " + std::to_string(i)}});
    if (i >= 2) want += (i > 2 ? "\n" : "") + std::string("line ") + std::to_string(i);
  }
  setScenario(quietRun(output));
  ASSERT_EQ(core->start(config), std::nullopt);
  // Waits for the last line to arrive before comparing the whole log.
  ASSERT_TRUE(eventually([&] { return lastEntry(core->log()) == "line 301"; }));
  EXPECT_EQ(core->log(), want);
}

TEST_F(CoreProc, LineEndingsAndBlankLines) {
  // The trailing \r is trimmed, and lines holding only spaces or a tab are dropped.
  setScenario(quietRun(json::array({{{"text", "abc\r"}}, {{"text", "   "}}, {{"text", "\t"}}, {{"text", "end"}, {"stream", "stdout"}}})));
  ASSERT_EQ(core->start(config), std::nullopt);
  // "end" comes on the other pipe, so it may be read before or after the rest.
  ASSERT_TRUE(eventually([&] { return core->log() == "abc\nend" || core->log() == "end\nabc"; })) << core->log();
}

TEST_F(CoreProc, LongLineIsCutAndThePipeKeepsFlowing) {
  // One line of 5 << 20 = 5,242,880 'x' bytes, then "after". The long line is cut to maxLineBytes
  // and reading goes on, so "after" still arrives.
  setScenario(quietRun(json::array({{{"bytes", 5 << 20}}, {{"text", "after"}}})));
  ASSERT_EQ(core->start(config), std::nullopt);
  ASSERT_TRUE(eventually([&] { return lastEntry(core->log()) == "after"; }));
  EXPECT_EQ(core->log(), std::string(tarn::service::maxLineBytes, 'x') + "\nafter");
}

TEST_F(CoreProc, StartWhileRunningReplacesTheCoreAndClearsTheLog) {
  setScenario(quietRun(json::array({{{"text", "first"}}})));
  ASSERT_EQ(core->start(config), std::nullopt);
  ASSERT_TRUE(eventually([&] { return core->log() == "first"; }));
  setScenario(quietRun(json::array({{{"text", "second"}}})));
  // A second start replaces the running core: one process remains, the log holds only the new
  // core's line, and strays were swept once per start.
  ASSERT_EQ(core->start(config), std::nullopt);
  ASSERT_TRUE(eventually([&] { return core->log() == "second"; }));
  EXPECT_EQ(core->status(), "running");
  EXPECT_EQ(processesIn(coreDir), 1);
  EXPECT_EQ(sweeps.load(), 2);
}

TEST_F(CoreProc, StopDuringTheCheckCancelsTheStart) {
  // The check is scripted to wait 20 s, so stop can be timed against it.
  setScenario({{"check", {{"delayMs", 20000}}}});
  auto start = std::async(std::launch::async, [&] { return core->start(config); });
  ASSERT_TRUE(eventually([&] { return processesIn(coreDir) == 1; }));
  auto began = std::chrono::steady_clock::now();
  core->stop();
  // stop ends the pending check, and start reports "start cancelled" well before the 20 s delay.
  EXPECT_EQ(start.get(), "start cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(core->status(), "stopped");
  EXPECT_TRUE(eventually([&] { return processesIn(coreDir) == 0; }));
}

TEST_F(CoreProc, CloseEndsTheCoreAndRefusesLaterStarts) {
  // The run scenario sets ignoreTerm, and close must still end the process.
  setScenario({{"run", {{"quiet", true}, {"ignoreTerm", true}}}});
  ASSERT_EQ(core->start(config), std::nullopt);
  core->close();
  EXPECT_TRUE(eventually([&] { return processesIn(coreDir) == 0; }));
  EXPECT_EQ(core->status(), "stopped");
  // After close, every start is refused.
  EXPECT_EQ(core->start(config), "service is stopping");
}

TEST_F(CoreProc, AddLogTrimsDropsBlanksAndKeeps300) {
  // Trailing CR and LF are trimmed, and whitespace-only or empty entries are dropped, leaving only
  // "a".
  core->addLog("a\r\n\r\n");
  core->addLog(" \t ");
  core->addLog("");
  EXPECT_EQ(core->log(), "a");
  // 300 more entries push "a" out, so the log now runs from 0 to 299.
  for (int i = 0; i < 300; ++i) core->addLog(std::to_string(i));
  std::string log = core->log();
  EXPECT_EQ(log.substr(0, 2), "0\n");
  EXPECT_EQ(lastEntry(log), "299");
}

}  // namespace
