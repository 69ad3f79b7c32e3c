/*
 * Supervises one core child process. start writes the configuration, runs the core's check mode on
 * it and, if that passes, launches run mode with two reader threads feeding a bounded shared log
 * and a waiter thread that records the exit. A generation counter under mu_ lets stop, close and
 * newer starts overtake a start in progress: each step rechecks it, and an overtaken start kills
 * what it spawned and returns "start cancelled". A log epoch, raised by each start, drops lines
 * still delivered by threads of earlier runs. Objects come from newCore, since the threads hold
 * shared_from_this.
 */
#include "tarn/service/core_proc.h"

#include <system_error>
#include <thread>
#include <vector>

#include "tarn/platform/files.h"

namespace tarn::service {
namespace {

// Returned when the check run fails or cannot be launched; its output, if any, goes to the log.
constexpr std::string_view checkFailed = "check failed";
// A start overtaken by a stop or a newer start; the caller's core never ran.
constexpr std::string_view cancelled = "start cancelled";
// Returned by start once close has run.
constexpr std::string_view closing = "service is stopping";

// True for empty text too, so empty lines never enter the log.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
}

// Cuts a trailing incomplete UTF-8 sequence left by a byte limit.
void cutPartialUtf8(std::string& s) {
  // Walks back over at most three continuation bytes to the lead byte: in "ab\xE2\x82" the lead
  // 0xE2 needs 3 bytes and only 2 are there, so the text is cut to "ab"; a complete 3-byte
  // sequence is kept.
  std::size_t n = s.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) s.resize(n - back);
    return;
  }
}

}  // namespace

// Counts the two reader threads of one run; waitExit waits on it so the exit entry comes after
// their last lines.
struct coreProc::Drain {
  std::mutex m;
  std::condition_variable cv;
  int running = 2;
  void done() {
    {
      std::lock_guard lock(m);
      --running;
    }
    cv.notify_all();
  }
  void waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    cv.wait_for(lock, limit, [this] { return running == 0; });
  }
};

// Set once the waiter of a run has recorded its exit; stop waits on it.
void coreProc::Signal::fire() {
  {
    std::lock_guard lock(m);
    fired = true;
  }
  cv.notify_all();
}

bool coreProc::Signal::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(m);
  return cv.wait_for(lock, limit, [this] { return fired; });
}

// The directory of this executable, or "." when its path is unknown.
std::filesystem::path exeDir() {
  auto path = platform::executablePath();
  return path.empty() ? std::filesystem::path(".") : path.parent_path();
}

// Defaults: the core executable beside this one, and a stray kill with no scope.
std::shared_ptr<coreProc> coreProc::newCore(CoreOptions options) {
  if (options.exe.empty()) options.exe = exeDir() / platform::executableFileName(coreBaseName);
  if (!options.killStrays) options.killStrays = [] { platform::killByName(coreBaseName); };
  return std::shared_ptr<coreProc>(new coreProc(std::move(options)));
}

std::optional<std::string> coreProc::start(const std::string& config) {
  // Stops any running core first; that also raises gen_, so another start still in flight gets
  // cancelled.
  stop();
  std::uint64_t gen, epoch;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::string(closing);
    // A new start clears the log, and the new epoch makes late lines from older readers fall away.
    lines_.clear();
    epoch = ++logEpoch_;
    gen = ++gen_;
  }
  auto superseded = [&] {
    std::lock_guard lock(mu_);
    return gen_ != gen || closed_;
  };

  // Kills other processes with the core's name before the new one starts.
  opt_.killStrays();

  const auto configPath = opt_.dir / "config.json";
  {
    // fileMu_ keeps concurrent starts from interleaving config writes; rechecking under it means
    // an overtaken start never overwrites the newer start's file.
    std::lock_guard lock(fileMu_);
    if (superseded()) return std::string(cancelled);
    try {
      platform::writeFileAtomic(configPath, config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    } catch (const std::system_error& e) {
      return std::string(e.what());
    }
  }

  platform::ProcessSpec spec{opt_.exe, {"check", "-c", configPath.string(), "-D", opt_.dir.string()}, opt_.dir,
                             platform::OutputMode::merged};
  platform::CapturedRun check;
  std::shared_ptr<platform::Process> checking;
  bool ran = true;
  try {
    // Called once the check process exists: it becomes pending_ so stop can kill it, and it is
    // killed at once if this start was already overtaken.
    check = platform::runCaptured(spec, maxLineBytes, [&](const std::shared_ptr<platform::Process>& p) {
      std::lock_guard lock(mu_);
      if (gen_ != gen || closed_) p->kill();
      pending_ = checking = p;
    });
  } catch (const std::system_error&) {
    ran = false;  // a missing core fails the check with an empty log
  }
  {
    std::lock_guard lock(mu_);
    // Cleared only if a newer start has not put its own check there.
    if (pending_ == checking) pending_.reset();
  }
  if (superseded()) return std::string(cancelled);
  // The check's output is kept only when the check fails; a passing check leaves the log empty.
  if (!ran || check.exit.code != 0u) {
    addLogIn(epoch, check.output);
    return std::string(checkFailed);
  }

  // The same arguments with "run" in place of "check"; stdout and stderr now get a reader each.
  spec.args[0] = "run";
  spec.output = platform::OutputMode::separate;
  std::shared_ptr<platform::Process> process;
  try {
    process = platform::Process::start(spec);
  } catch (const std::system_error& e) {
    return std::string(e.what());
  }
  group_.assign(*process);  // a core outside the group still dies with the service on Linux
  auto drain = std::make_shared<Drain>();
  auto self = shared_from_this();
  // Each reader holds self, so the object lives at least until its pipe closes.
  std::thread(readLines, self, process->takeOutput(), epoch, drain).detach();
  std::thread(readLines, self, process->takeErrors(), epoch, drain).detach();
  auto exited = std::make_shared<Signal>();
  bool recorded = false;
  {
    std::lock_guard lock(mu_);
    // A stop during the spawn found no cmd_ to kill, so the overtaken process is killed here.
    if (gen_ != gen || closed_) {
      process->kill();
    } else {
      recorded = true;
      cmd_ = process;
      exited_ = exited;
      state_ = "running";
      stopping_ = false;
    }
  }
  // Started even for a killed process, so that it is waited for and its Signal fires.
  std::thread(waitExit, self, process, exited, epoch, drain).detach();
  if (!recorded) return std::string(cancelled);
  return std::nullopt;
}

void coreProc::waitExit(std::shared_ptr<coreProc> self, std::shared_ptr<platform::Process> process,
                        std::shared_ptr<Signal> exited, std::uint64_t epoch, std::shared_ptr<Drain> drain) {
  auto result = process->wait();
  bool report = false;
  {
    std::lock_guard lock(self->mu_);
    // Only the current run updates the state, and because stop sets stopping_, only exits nobody
    // asked for get a log entry.
    if (self->cmd_ == process) {
      report = !self->stopping_;
      self->cmd_.reset();
      self->state_ = "stopped";
    }
  }
  if (report) {
    // The exit entry comes after what the core wrote last.
    drain->waitFor(self->opt_.drainWait);
    // -1 when the result holds no exit code.
    long long code = result.code ? static_cast<long long>(*result.code) : -1;
    self->addLogIn(epoch, "Ядро завершилось с кодом " + std::to_string(code));
  }
  // Fired after state_ is set, so stop's wait ends with "stopped" already recorded.
  exited->fire();
}

void coreProc::readLines(std::shared_ptr<coreProc> self, std::unique_ptr<platform::PipeReader> reader,
                         std::uint64_t epoch, std::shared_ptr<Drain> drain) {
  std::vector<char> buffer(readChunkBytes);
  std::string line;
  bool cut = false;
  // One log entry per line, with the CR of a CRLF ending removed and, after a cut, any split UTF-8
  // tail dropped.
  auto emit = [&] {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (cut) cutPartialUtf8(line);
    self->addLogIn(epoch, line);
    line.clear();
    cut = false;
  };
  try {
    while (std::size_t n = reader->read(buffer.data(), buffer.size())) {
      std::string_view chunk(buffer.data(), n);
      while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        auto part = chunk.substr(0, nl);
        // Past the limit the bytes are read and dropped, so the core never blocks on its pipe.
        std::size_t room = maxLineBytes - line.size();
        // room cannot wrap below zero: the append below never lets line grow past maxLineBytes.
        if (part.size() > room) cut = true;
        line.append(part.substr(0, room));
        // Without a newline the partial line waits for the next chunk.
        if (nl == std::string_view::npos) break;
        emit();
        chunk.remove_prefix(nl + 1);
      }
    }
  } catch (const std::system_error&) {
  }
  // A last line with no newline is still logged when the pipe closes or a read fails.
  if (!line.empty()) emit();
  // Reached even after a read error, so waitExit is not held up for the whole drainWait.
  drain->done();
}

// With nothing running it only marks stopping_ and raises gen_, which cancels any start in
// progress.
void coreProc::stop() {
  std::shared_ptr<platform::Process> cmd, pending;
  std::shared_ptr<Signal> exited;
  {
    std::lock_guard lock(mu_);
    cmd = cmd_;
    exited = exited_;
    pending = pending_;
    stopping_ = true;
    ++gen_;
  }
  if (pending) pending->kill();
  if (!cmd) return;
  cmd->kill();
  // Waits at most stopWait for the waiter; if that runs out, cmd_ is still cleared below.
  exited->waitFor(opt_.stopWait);
  std::lock_guard lock(mu_);
  // A newer start may have installed its own process meanwhile; only this one is cleared.
  if (cmd_ == cmd) {
    cmd_.reset();
    state_ = "stopped";
  }
}

// closed_ is set first, so no start can record a process after the stop below.
void coreProc::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  stop();
  group_.close();
}

std::string coreProc::status() {
  std::lock_guard lock(mu_);
  return state_;
}

std::string coreProc::log() {
  // Copies the shared pointers under the lock; the result is the lines joined by \n, with no
  // trailing newline.
  std::deque<std::shared_ptr<const std::string>> copy;
  {
    std::lock_guard lock(mu_);
    copy = lines_;
  }
  // Joined outside the lock: entries are immutable and shared.
  std::size_t size = 0;
  for (const auto& l : copy) size += l->size() + 1;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < copy.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(*copy[i]);
  }
  return out;
}

// Logs into the epoch of the current run.
void coreProc::addLog(std::string_view text) {
  std::uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    epoch = logEpoch_;
  }
  addLogIn(epoch, text);
}

// Strips trailing CR and LF, drops blank text, ignores entries from an older epoch and keeps only
// the newest maxLogEntries.
void coreProc::addLogIn(std::uint64_t epoch, std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (blank(text)) return;
  auto entry = std::make_shared<const std::string>(text);
  std::lock_guard lock(mu_);
  if (epoch != logEpoch_) return;
  lines_.push_back(std::move(entry));
  while (lines_.size() > maxLogEntries) lines_.pop_front();
}

}  // namespace tarn::service
