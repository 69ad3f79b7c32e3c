#pragma once
// Child processes with pipes, a kill-on-close group for them, and process-wide helpers
// (own executable, stray killing, termination requests).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::platform {

// The read end of a child's output pipe. Owned by one reader at a time.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  // Blocks until some bytes arrive; returns 0 at the end of the stream. Throws std::system_error.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
};

// How a child's standard output and standard error are connected.
enum class OutputMode {
  merged,    // both on one pipe (takeOutput)
  separate,  // standard output on takeOutput, standard error on takeErrors
  discard,   // both to the null device
};

struct ProcessSpec {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  std::filesystem::path workDir;  // empty: the caller's
  OutputMode output = OutputMode::discard;
  std::string commandName;  // the child's own first argument; empty: the program path
};

// How a child ended: `code` is its exit code when it exited normally; nothing when the code
// is not available (killed by a signal on Linux).
struct ProcessExit {
  std::optional<std::uint32_t> code;
};

// A started child. Runs without a console window, with no standard input. On Linux it leads
// its own process group and is killed when the service dies (PR_SET_PDEATHSIG).
class Process {
 public:
  // Starts the program; throws std::system_error (with the system's text) when it cannot start,
  // including when the program file is missing.
  static std::shared_ptr<Process> start(const ProcessSpec& spec);

  virtual ~Process() = default;
  virtual std::int64_t pid() const = 0;
  // The output pipes; each may be taken once (null when the mode has no such pipe).
  virtual std::unique_ptr<PipeReader> takeOutput() = 0;
  virtual std::unique_ptr<PipeReader> takeErrors() = 0;
  // Blocks until the child ends and reaps it. One waiting thread at a time.
  virtual ProcessExit wait() = 0;
  // Ends the child at once (with its process group on Linux); a no-op once it has been reaped,
  // so it never hits a recycled process id.
  virtual void kill() = 0;
};

// Runs a program with merged output captured and waits for it. `keep` bounds the capture: only
// the last `keep` bytes are kept, while the pipe is still drained to the end.
struct CapturedRun {
  ProcessExit exit;
  std::string output;
};
// `started` sees the child as soon as it runs, so that another thread may kill it.
CapturedRun runCaptured(const ProcessSpec& spec, std::size_t keep,
                        const std::function<void(const std::shared_ptr<Process>&)>& started = {});

// Every process assigned to it is killed when the group is closed (or destroyed): a job object
// with the kill-on-close limit on Windows, the children's process groups on Linux.
class KillGroup {
 public:
  KillGroup();
  ~KillGroup();
  KillGroup(const KillGroup&) = delete;
  KillGroup& operator=(const KillGroup&) = delete;
  // Adds a started child; failures are reported by returning false.
  bool assign(Process& process);
  // Kills everything assigned; later assigns fail.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Kills every process whose executable's base name is `baseName` (without ".exe" on Windows).
// When `within` is not empty only executables inside that directory count. Outcome ignored.
void killByName(std::string_view baseName, const std::filesystem::path& within = {});

// The file name of an executable: the base name itself on Linux, with ".exe" on Windows.
std::string executableFileName(std::string_view baseName);

// Full path of the running executable; empty when the system cannot tell.
std::filesystem::path executablePath();

// Calls `handler` once, on a thread of its own, when the process is asked to terminate (SIGINT or
// SIGTERM on Linux, console control events on Windows). Also stops broken pipes from killing the
// process. Call it before starting other threads.
void onTerminationRequest(std::function<void()> handler);

}  // namespace tarn::platform
