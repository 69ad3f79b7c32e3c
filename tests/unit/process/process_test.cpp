/*
 * Tests the POSIX process layer: starting children with separate, captured or discarded output,
 * exit codes, killing, kill groups, killing by executable name, the protect modes and
 * executablePath. Process::start returns a shared Process whose output and error pipes are taken,
 * read to the end and then waited on. Liveness checks read /proc/<pid>/stat and count a zombie as
 * dead. This lets a test tell a killed but unreaped child from one still running.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "eventually.h"
#include "tarn/platform/files.h"
#include "tarn/platform/process.h"
#include "tarn/platform/protect.h"
#include "tarn/platform/random.h"
#include "pipe_text.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using namespace tarn::platform;
using tarn::testing::eventually;
using tarn::testing::readAll;
using tarn::testing::TempDir;

namespace {

// Alive and not a zombie.
bool alive(long pid) {
  // The state letter follows ") " in the stat line. Searching for the last ')' skips a command
  // name that itself contains parentheses. A missing entry makes readFile throw, which counts as
  // not alive.
  try {
    auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    return stat[stat.rfind(')') + 2] != 'Z';
  } catch (const std::system_error&) {
    return false;
  }
}

// Runs the script through /bin/sh -c with the chosen output mode.
ProcessSpec shell(const std::string& script, OutputMode mode = OutputMode::separate) {
  return {"/bin/sh", {"-c", script}, {}, mode};
}

}  // namespace

TEST(Process, SeparatePipesExitCodeAndWorkingDirectory) {
  TempDir dir;
  auto spec = shell("pwd; echo err >&2; exit 3");
  spec.workDir = dir.path;
  auto p = Process::start(spec);
  auto out = p->takeOutput();
  auto err = p->takeErrors();
  ASSERT_TRUE(out && err);
  // pwd prints the resolved directory, so the expected text uses fs::canonical in case the
  // temporary path contains a symlink.
  EXPECT_EQ(readAll(*out), fs::canonical(dir.path).string() + "\n");
  EXPECT_EQ(readAll(*err), "err\n");
  EXPECT_EQ(p->wait().code, 3u);
  EXPECT_EQ(p->wait().code, 3u);  // a second wait answers the same
}

TEST(Process, CommandNameIsTheChildsFirstArgument) {
  // Output is capped at 100 bytes. $0 shows the child's first argument, which is the program path
  // unless commandName replaces it.
  EXPECT_EQ(runCaptured(shell("echo $0"), 100).output, "/bin/sh\n");
  auto named = shell("echo $0");
  named.commandName = "taskkill";
  EXPECT_EQ(runCaptured(named, 100).output, "taskkill\n");
}

TEST(Process, MissingProgramIsAStartError) {
  try {
    Process::start({"/no/such/program", {}, {}, OutputMode::discard});
    FAIL() << "started";
  } catch (const std::system_error& e) {
    // A missing program must make start itself fail with ENOENT, not yield a child that exits.
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(Process, KilledChildHasNoCodeAndLaterKillsAreHarmless) {
  auto p = Process::start(shell("exec sleep 100", OutputMode::discard));
  // Death by signal yields no exit code.
  p->kill();
  EXPECT_EQ(p->wait().code, std::nullopt);
  p->kill();  // reaped: must not signal whatever now holds the id
}

TEST(Process, ChildOutlivesTheThreadThatStartedIt) {
  std::shared_ptr<Process> p;
  // Started on a short-lived thread that is joined before the check.
  std::thread([&] { p = Process::start(shell("exec sleep 100", OutputMode::discard)); }).join();
  // The death signal is tied to the starting thread; that thread has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // After 100 ms the child must still run although its starting thread has ended.
  EXPECT_TRUE(alive(p->pid()));
  p->kill();
  p->wait();
}

TEST(Process, CaptureKeepsTheTailAndDrainsTheRest) {
  // 300,000 'a' bytes and then "end" far exceed the 1000-byte cap. Only the last 1000 bytes are
  // kept, ending in "end", and the child still reaches exit 2 because the rest is read and thrown
  // away.
  auto run = runCaptured(shell("head -c 300000 /dev/zero | tr '\\0' a; printf end; exit 2"), 1000);
  EXPECT_EQ(run.exit.code, 2u);
  ASSERT_EQ(run.output.size(), 1000u);
  EXPECT_EQ(run.output.substr(997), "end");
}

TEST(Process, ClosingTheGroupKillsGrandchildren) {
  // The shell prints the background sleep's pid and then waits for it, so the grandchild lives
  // until something kills it.
  auto p = Process::start(shell("sleep 100 & echo $!; wait"));
  auto out = p->takeOutput();
  std::string line;
  char c;
  while (out->read(&c, 1) == 1 && c != '\n') line += c;
  long grandchild = std::stol(line);
  ASSERT_TRUE(alive(grandchild));
  KillGroup group;
  ASSERT_TRUE(group.assign(*p));
  // Closing the group ends the shell by signal and, through the group, its grandchild; a closed
  // group then refuses new members.
  group.close();
  EXPECT_EQ(p->wait().code, std::nullopt);
  EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
  EXPECT_FALSE(group.assign(*p));
}

TEST(Process, KillByNameMatchesBaseNameAndOptionalDirectory) {
  TempDir dir, other;
  std::byte salt[4];
  secureRandom(salt);
  // Three random bytes make the name unique, so no unrelated process on the machine can match it.
  std::string name = "tarn-test-sleeper-" + std::to_string(static_cast<unsigned>(salt[0]) * 65536u +
                                                           static_cast<unsigned>(salt[1]) * 256u +
                                                           static_cast<unsigned>(salt[2]));
  fs::path exe = fs::canonical(dir.path) / name;
  // A copy of sleep under the unique name gives a process whose base name is known.
  fs::copy_file("/bin/sleep", exe);
  auto p = Process::start({exe, {"100"}, {}, OutputMode::discard});
  // A directory that does not hold the executable, and a longer name, must both leave the process
  // alone.
  killByName(name, other.path);  // another directory: spared
  killByName(name + "x");
  EXPECT_TRUE(alive(p->pid()));
  killByName(name, dir.path);
  EXPECT_EQ(p->wait().code, std::nullopt);
  auto q = Process::start({exe, {"100"}, {}, OutputMode::discard});
  // Without a directory, the name alone is enough.
  killByName(name);
  EXPECT_EQ(q->wait().code, std::nullopt);
}

TEST(Protect, ModesPerKind) {
  TempDir dir;
  struct Row {
    Protection kind;
    bool directory;
    fs::perms mode;
  };
  using P = fs::perms;
  // Expected modes: dataDir 0755, privateDir 0700, publicFile 0644, privateFile 0600.
  for (auto [kind, directory, mode] : {
           Row{Protection::dataDir, true, P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec},
           Row{Protection::privateDir, true, P::owner_all},
           Row{Protection::publicFile, false, P::owner_read | P::owner_write | P::group_read | P::others_read},
           Row{Protection::privateFile, false, P::owner_read | P::owner_write},
       }) {
    fs::path path = dir.path / std::to_string(static_cast<int>(kind));
    if (directory) {
      fs::create_directory(path);
    } else {
      // Files start with every permission bit set, so protect has to clear bits, not only add
      // them.
      writeFileAtomic(path, "x", P::all);
    }
    protect(path, kind);
    EXPECT_EQ(fs::status(path).permissions() & P::all, mode) << static_cast<int>(kind);
  }
  // protect on a missing path throws std::system_error.
  EXPECT_THROW(protect(dir.path / "missing", Protection::privateFile), std::system_error);
}

TEST(Process, ExecutablePathIsThisTest) {
  auto path = executablePath();
  // The path must name this test binary and exist.
  EXPECT_EQ(path.filename(), "process_test");
  EXPECT_TRUE(fs::exists(path));
}
