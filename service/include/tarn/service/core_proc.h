#pragma once
// The supervisor of the VPN core: writes its configuration, runs its check, runs it inside a
// kill-on-close group, keeps a short log of its output and notes its exit.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarn/platform/process.h"

namespace tarn::service {

inline constexpr std::string_view coreBaseName = "tarn-core";
inline constexpr std::size_t maxLogEntries = 300;
// A longer output line keeps its first 1 MiB; the reader drains the rest and drops it.
inline constexpr std::size_t maxLineBytes = 1 << 20;
inline constexpr std::size_t readChunkBytes = 64 * 1024;
// How long stop waits for a killed core to be reaped.
inline constexpr std::chrono::milliseconds stopWait{5000};
// How long the exit entry waits for the output readers to drain what the core wrote last.
inline constexpr std::chrono::milliseconds drainWait{1000};

// The directory of the running service executable, or "." when the system can't tell.
std::filesystem::path exeDir();

struct CoreOptions {
  std::filesystem::path dir;  // the core directory: working and data directory of the core
  std::filesystem::path exe;  // default: exeDir() / "tarn-core"
  // Ends cores left over from earlier runs before each start; default: every process named tarn-core.
  std::function<void()> killStrays;
  std::chrono::milliseconds stopWait = service::stopWait;
  std::chrono::milliseconds drainWait = service::drainWait;
};

class coreProc : public std::enable_shared_from_this<coreProc> {
 public:
  static std::shared_ptr<coreProc> newCore(CoreOptions options);

  // Stops any core, clears the log, writes, checks and runs the configuration. Returns the error
  // text ("check failed", the system's text of a failed write or start) or nothing.
  std::optional<std::string> start(const std::string& config);
  // Kills the current core (and a check in progress) and waits up to stopWait for it.
  void stop();
  // stop, then kill everything ever started; later starts fail.
  void close();
  std::string status();
  std::string log();
  void addLog(std::string_view text);
  const std::filesystem::path& exe() const { return opt_.exe; }
  const std::filesystem::path& dir() const { return opt_.dir; }

 private:
  struct Signal {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
    void fire();
    bool waitFor(std::chrono::milliseconds limit);
  };
  struct Drain;

  explicit coreProc(CoreOptions options) : opt_(std::move(options)) {}
  void addLogIn(std::uint64_t epoch, std::string_view text);
  static void readLines(std::shared_ptr<coreProc> self, std::unique_ptr<platform::PipeReader> reader,
                        std::uint64_t epoch, std::shared_ptr<Drain> drain);
  static void waitExit(std::shared_ptr<coreProc> self, std::shared_ptr<platform::Process> process,
                       std::shared_ptr<Signal> exited, std::uint64_t epoch, std::shared_ptr<Drain> drain);

  const CoreOptions opt_;
  platform::KillGroup group_;
  std::mutex fileMu_;  // orders config writes against supersession

  std::mutex mu_;  // guards everything below; never held across a process wait
  std::shared_ptr<platform::Process> cmd_;
  std::shared_ptr<Signal> exited_;
  std::string state_ = "stopped";
  std::deque<std::shared_ptr<const std::string>> lines_;
  bool stopping_ = false;
  // Every start and stop bumps gen_; a start that finds it moved on was superseded.
  std::uint64_t gen_ = 0;
  // Bumped when a start clears the log; output of older cores no longer lands in it.
  std::uint64_t logEpoch_ = 0;
  std::shared_ptr<platform::Process> pending_;  // a check or a run pass not yet recorded
  bool closed_ = false;
};

}  // namespace tarn::service
