/*
 * Starts and controls child processes on Linux. Process::start hands each fork to the single
 * Spawner thread; startNow builds the pipes and forks, and childSetup redirects descriptors and
 * execs, reporting failure over a pipe. PosixProcess owns the readers and reaps the child in wait,
 * sharing a mutex and reaped_ with kill and the destructor so no signal reaches a reaped id.
 * KillGroup kills recorded process groups on close; killByName scans /proc.
 */
#include "tarn/platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace tarn::platform {
namespace {

// Takes the error code explicitly so callers can pass a saved value, such as the errno the child
// reported.
[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Move-only owner of a descriptor; -1 means empty, and reset closes and empties it, so no
// descriptor is closed twice.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd = std::exchange(o.fd, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

class FdReader final : public PipeReader {
 public:
  explicit FdReader(Fd fd) : fd_(std::move(fd)) {}
  // Retries on EINTR; 0 comes back once every write end, the parent's and the child's, is closed.
  std::size_t read(char* buffer, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_.fd, buffer, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) fail(errno, "read pipe");
    }
  }

 private:
  Fd fd_;
};

void makePipe(Fd& readEnd, Fd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno, "pipe");
  readEnd = Fd(fds[0]);
  writeEnd = Fd(fds[1]);
}

// Every child is forked from one thread that lives as long as the process: PR_SET_PDEATHSIG
// fires when the *thread* that forked the child ends, and request threads come and go.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* spawner = new Spawner;  // never destroyed: detached children may outlive main
    return *spawner;
  }

  template <typename F>
  auto run(F f) -> decltype(f()) {
    // The packaged task carries f's result or exception to the caller; capturing task by reference
    // holds because result.get() blocks until the job has run.
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, Fd out, Fd err) : pid_(pid) {
    if (out.fd >= 0) out_ = std::make_unique<FdReader>(std::move(out));
    if (err.fd >= 0) err_ = std::make_unique<FdReader>(std::move(err));
  }
  ~PosixProcess() override {
    // An abandoned child is killed and reaped so that it leaves no zombie behind.
    std::lock_guard lock(mu_);
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      // waitpid blocks until the SIGKILL takes effect, so it runs on a detached thread instead of
      // stalling destruction.
      std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
    }
  }
  std::int64_t pid() const override { return pid_; }
  std::unique_ptr<PipeReader> takeOutput() override { return std::move(out_); }
  std::unique_ptr<PipeReader> takeErrors() override { return std::move(err_); }

  ProcessExit wait() override {
    {
      std::lock_guard lock(mu_);
      if (reaped_) return exit_;
    }
    // Wait without reaping, then reap under the lock, so kill() never signals a recycled id.
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid stays reserved while kill() may still use it.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    // Another waiter may have reaped the child while this one slept; the flag under the lock
    // prevents a second waitpid.
    if (!reaped_) {
      int status = 0;
      pid_t r;
      while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
      }
      // A child ended by a signal has no exit code, so after kill() the result is an empty
      // optional.
      if (r == pid_ && WIFEXITED(status)) exit_.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
      reaped_ = true;
    }
    return exit_;
  }

  void kill() override {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // in case it never became a group leader
  }

 private:
  pid_t pid_;
  std::mutex mu_;
  bool reaped_ = false;
  ProcessExit exit_;
  std::unique_ptr<PipeReader> out_, err_;
};

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void childSetup(pid_t parent, int devnull, int out, int err, const char* dir, const char* program,
                             char* const* argv, int report) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the death signal was armed
  // Signal mask and SIGPIPE disposition survive exec, so the child is reset to an empty mask and
  // default SIGPIPE rather than inheriting the service's blocked SIGINT/SIGTERM and ignored
  // SIGPIPE.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, nullptr);
  int e = 0;
  // Standard input comes from /dev/null; merged mode passes the same write end as out and err.
  if (::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) e = errno;
  if (e == 0 && dir != nullptr && ::chdir(dir) != 0) e = errno;
  if (e == 0) {
    // Nothing of the service (sockets, other pipes) leaks into the child.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      // Fallback when close_range is unavailable: marks each possible descriptor close-on-exec one
      // by one.
      long max = ::sysconf(_SC_OPEN_MAX);
      for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::execv(program, argv);
    e = errno;
  }
  // The errno of the failed step goes over the report pipe; the parent treats a full int as
  // failure to start.
  ssize_t ignored = ::write(report, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

std::shared_ptr<Process> startNow(const ProcessSpec& spec) {
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.fd < 0) fail(errno, "open /dev/null");
  Fd outRead, outWrite, errRead, errWrite;
  int childOut = devnull.fd, childErr = devnull.fd;
  if (spec.output == OutputMode::merged || spec.output == OutputMode::separate) {
    makePipe(outRead, outWrite);
    childOut = childErr = outWrite.fd;
  }
  if (spec.output == OutputMode::separate) {
    makePipe(errRead, errWrite);
    childErr = errWrite.fd;
  }
  Fd reportRead, reportWrite;
  // The report write end is close-on-exec: a successful exec closes it and the parent reads
  // end-of-file, while a failure writes errno first.
  makePipe(reportRead, reportWrite);

  // Strings and argv are built before fork because the child may only make async-signal-safe
  // calls.
  std::string program = spec.program.string();
  std::vector<std::string> args;
  args.push_back(spec.commandName.empty() ? program : spec.commandName);
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string dir = spec.workDir.string();

  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) fail(errno, "start " + program);
  if (pid == 0)
    childSetup(parent, devnull.fd, childOut, childErr, dir.empty() ? nullptr : dir.c_str(), program.c_str(),
               argv.data(), reportWrite.fd);
  ::setpgid(pid, pid);  // also here, so the group exists before anyone kills it
  // The parent's write ends must close, or neither the report read nor the child's output ever
  // reaches end-of-file.
  reportWrite.reset();
  outWrite.reset();
  errWrite.reset();
  int childErrno = 0;
  ssize_t n;
  while ((n = ::read(reportRead.fd, &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    fail(childErrno, "start " + program);
  }
  return std::make_shared<PosixProcess>(pid, std::move(outRead), std::move(errRead));
}

}  // namespace

std::shared_ptr<Process> Process::start(const ProcessSpec& spec) {
  return Spawner::instance().run([&spec] { return startNow(spec); });
}

struct KillGroup::Impl {
  std::mutex mu;
  bool closed = false;
  std::vector<pid_t> groups;
};

KillGroup::KillGroup() : impl_(std::make_unique<Impl>()) {}
KillGroup::~KillGroup() { close(); }

bool KillGroup::assign(Process& process) {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return false;
  // The child leads its own group, so its pid is the group id killed on close.
  impl_->groups.push_back(static_cast<pid_t>(process.pid()));
  return true;
}

void KillGroup::close() {
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  for (pid_t group : impl_->groups) ::kill(-group, SIGKILL);
  impl_->groups.clear();
}

void killByName(std::string_view baseName, const std::filesystem::path& within) {
  std::error_code ec;
  std::filesystem::path dir;
  // On error ec is set and dir stays empty, so an unresolvable directory applies no directory
  // filter.
  if (!within.empty()) dir = std::filesystem::weakly_canonical(within, ec);
  pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self) continue;
    std::error_code linkError;
    std::string exe = std::filesystem::read_symlink(entry.path() / "exe", linkError).string();
    bool match = false;
    if (!linkError) {
      constexpr std::string_view deleted = " (deleted)";
      // A replaced or removed binary's link ends in " (deleted)"; stripping it lets /opt/x/core
      // (deleted) still match core in /opt/x.
      if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
      std::filesystem::path path(exe);
      match = path.filename() == baseName && (dir.empty() || path.parent_path() == dir);
    } else if (dir.empty()) {
      // Without access to the link (another user's process), the kernel's short name decides.
      std::ifstream comm(entry.path() / "comm");
      std::string line;
      match = std::getline(comm, line) && line == baseName;
    }
    if (match) ::kill(pid, SIGKILL);
  }
}

std::string executableFileName(std::string_view baseName) { return std::string(baseName); }

std::filesystem::path executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

void onTerminationRequest(std::function<void()> handler) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::thread([set, handler = std::move(handler)] {
    int sig = 0;
    // sigwait returns nonzero only on error, so it loops until a signal arrives; the handler then
    // runs once and the thread ends.
    while (::sigwait(&set, &sig) != 0) {
    }
    handler();
  }).detach();
}

}  // namespace tarn::platform
