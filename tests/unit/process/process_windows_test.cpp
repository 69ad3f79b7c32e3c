// Windows children, the job object, stray killing and file protection, run under Wine. The fake
// core stands in for a long-running child ("run" without a control port waits forever).
#include <windows.h>

#include <gtest/gtest.h>

#include "tarn/platform/files.h"
#include "tarn/platform/process.h"
#include "tarn/platform/protect.h"
#include "pipe_text.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace tarn::platform;
using tarn::testing::readAll;
using tarn::testing::TempDir;

namespace {

fs::path cmdExe() {
  wchar_t found[MAX_PATH];
  EXPECT_NE(SearchPathW(nullptr, L"cmd.exe", nullptr, MAX_PATH, found, nullptr), 0u);
  return found;
}

// A copy of the fake core named `name` in `dir`, started so that it runs until killed.
std::shared_ptr<Process> startSleeper(const fs::path& dir, const std::string& name) {
  fs::copy_file(TARN_FAKE_CORE, dir / name);
  writeFileAtomic(dir / "config.json", "{}");
  return Process::start({dir / name, {"run", "-c", (dir / "config.json").string(), "-D", dir.string()}, dir,
                         OutputMode::discard});
}

bool endsWithin(Process& p, DWORD ms) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(p.pid()));
  if (h == nullptr) return true;
  DWORD r = WaitForSingleObject(h, ms);
  CloseHandle(h);
  return r == WAIT_OBJECT_0;
}

}  // namespace

TEST(WinProcess, SeparatePipesExitCodeAndWorkingDirectory) {
  TempDir dir;
  auto p = Process::start({cmdExe(), {"/c", "cd& echo err 1>&2& exit 3"}, dir.path, OutputMode::separate});
  auto out = p->takeOutput();
  auto err = p->takeErrors();
  ASSERT_TRUE(out && err);
  std::string where = readAll(*out);
  EXPECT_NE(where.find(dir.path.filename().string()), std::string::npos) << where;
  EXPECT_EQ(readAll(*err).substr(0, 3), "err");
  EXPECT_EQ(p->wait().code, 3u);
}

TEST(WinProcess, CapturedRunMergesOutputAndKeepsTheTail) {
  auto run = runCaptured({cmdExe(), {"/c", "echo first& echo second 1>&2& exit 1"}, {}, {}}, 1 << 20);
  EXPECT_EQ(run.exit.code, 1u);
  EXPECT_NE(run.output.find("first"), std::string::npos);
  EXPECT_NE(run.output.find("second"), std::string::npos);
  auto tail = runCaptured({cmdExe(), {"/c", "echo 0123456789"}, {}, {}}, 4);
  EXPECT_EQ(tail.output, "89\r\n");
}

TEST(WinProcess, ArgumentsArriveUnchanged) {
  TempDir dir;
  // The fake core names a bad command line in its FATAL line, quoting nothing: what it got is
  // what it prints, so blanks and quotes must survive CreateProcess's command line.
  fs::copy_file(TARN_FAKE_CORE, dir.path / "core.exe");
  auto run = runCaptured({dir.path / "core.exe", {"check", "-c", "no such \"file\".json", "-D", dir.path.string()},
                          {}, {}},
                         1 << 20);
  EXPECT_NE(run.exit.code, 0u);
  EXPECT_NE(run.output.find("no such \"file\".json"), std::string::npos) << run.output;
}

TEST(WinProcess, MissingProgramIsAStartError) {
  EXPECT_THROW(Process::start({"C:\\no\\such\\program.exe", {}, {}, OutputMode::discard}), std::system_error);
}

TEST(WinProcess, ClosingTheJobEndsItsProcesses) {
  TempDir dir;
  auto inside = startSleeper(dir.path, "inside.exe");
  KillGroup group;
  ASSERT_TRUE(group.assign(*inside));
  EXPECT_FALSE(endsWithin(*inside, 100));
  group.close();
  EXPECT_TRUE(endsWithin(*inside, 10000));
  EXPECT_FALSE(group.assign(*inside));  // later assigns fail
  inside->wait();
  inside->kill();  // reaped: a no-op
}

TEST(WinProcess, KillByNameUsesTaskkillOrTheScope) {
  TempDir a, b;
  // Unscoped: C:\Windows\System32\taskkill.exe /F /IM <name>.exe ends every copy.
  auto first = startSleeper(a.path, "tarn-stray-test.exe");
  killByName("tarn-stray-test");
  EXPECT_TRUE(endsWithin(*first, 10000));
  // Scoped: only the copy inside the directory.
  auto inA = startSleeper(a.path, "tarn-scope-test.exe");
  auto inB = startSleeper(b.path, "tarn-scope-test.exe");
  killByName("tarn-scope-test", a.path);
  EXPECT_TRUE(endsWithin(*inA, 10000));
  EXPECT_FALSE(endsWithin(*inB, 200));
  inB->kill();
  inB->wait();
}

// Wine keeps no DACL it is given (it reads one back made from the Unix mode bits), so what is
// checked here is the exact SDDL handed to SetNamedSecurityInfo and that applying it works.
TEST(WinProcess, ProtectAppliesTheProtectedDacls) {
  EXPECT_STREQ(protectionSddl(Protection::dataDir), "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;IU)");
  EXPECT_STREQ(protectionSddl(Protection::publicFile), "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;IU)");
  EXPECT_EQ(protectionSddl(Protection::privateDir), nullptr);
  EXPECT_EQ(protectionSddl(Protection::privateFile), nullptr);
  TempDir dir;
  writeFileAtomic(dir.path / "service.json", "{}");
  EXPECT_NO_THROW(protect(dir.path, Protection::dataDir));
  EXPECT_NO_THROW(protect(dir.path / "service.json", Protection::publicFile));
  EXPECT_THROW(protect(dir.path / "missing.json", Protection::publicFile), std::system_error);
}
