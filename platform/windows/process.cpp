/*
 * Starts child processes with their standard handles on the NUL device or on pipes, gathers
 * processes in a job object that ends them all when it closes, kills processes by image name and
 * relays console stop events. Process::start builds a quoted command line, limits inheritance to
 * the standard handles and wraps the child in a WinProcess whose HandleReaders own the pipe read
 * ends. Handle closes its Win32 handle when destroyed, so thrown errors release what was opened.
 */
#include "tarn/platform/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cwctype>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "utf.h"

namespace tarn::platform {
namespace {

[[noreturn]] void fail(const std::string& what, DWORD err = GetLastError()) {
  throw std::system_error(static_cast<int>(err), std::system_category(), what);
}

// Move-only owner of a Win32 handle; null and INVALID_HANDLE_VALUE both count as empty, because
// some APIs report failure with one and some with the other.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    reset();
    h = std::exchange(o.h, nullptr);
    return *this;
  }
  ~Handle() { reset(); }
  void reset() {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = nullptr;
  }
};

class HandleReader final : public PipeReader {
 public:
  explicit HandleReader(Handle h) : h_(std::move(h)) {}
  std::size_t read(char* buffer, std::size_t size) override {
    DWORD n = 0;
    // ReadFile takes a DWORD length, so a request above 1 GiB is read in part; the caller gets the
    // count actually read.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!ReadFile(h_.h, buffer, chunk, &n, nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_BROKEN_PIPE) return 0;  // the writer closed its end
      fail("read pipe", e);
    }
    return n;
  }

 private:
  Handle h_;
};

// A pipe whose read end stays in the service and whose write end the child inherits.
void makePipe(Handle& readEnd, Handle& writeEnd) {
  // Both ends are created inheritable; the read end's flag is then cleared so only the write end
  // can reach the child.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) fail("pipe");
  readEnd = Handle(r);
  writeEnd = Handle(w);
  SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
}

// Quotes one argument by the rules CommandLineToArgvW reverses.
std::wstring quoteArg(const std::wstring& arg) {
  // An argument without blanks, tabs, newlines or quotes passes as it is; an empty one is still
  // quoted so it survives as an empty argument.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (auto it = arg.begin();; ++it) {
    std::size_t slashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == arg.end()) {
      out.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    out.push_back(*it);
  }
  out.push_back(L'"');
  return out;
}

class WinProcess final : public Process {
 public:
  // The thread handle is closed at once because waiting and killing use only the process handle; a
  // null pipe end, as in discard mode, gives no reader.
  WinProcess(PROCESS_INFORMATION pi, Handle out, Handle err) : process_(pi.hProcess), pid_(pi.dwProcessId) {
    CloseHandle(pi.hThread);
    if (out.h != nullptr) out_ = std::make_unique<HandleReader>(std::move(out));
    if (err.h != nullptr) err_ = std::make_unique<HandleReader>(std::move(err));
  }
  std::int64_t pid() const override { return pid_; }
  std::unique_ptr<PipeReader> takeOutput() override { return std::move(out_); }
  std::unique_ptr<PipeReader> takeErrors() override { return std::move(err_); }
  // Blocks without a time limit; result keeps its default when the wait or the exit-code query
  // fails.
  ProcessExit wait() override {
    ProcessExit result;
    if (WaitForSingleObject(process_.h, INFINITE) == WAIT_OBJECT_0) {
      DWORD code = 0;
      if (GetExitCodeProcess(process_.h, &code)) result.code = code;
    }
    return result;
  }
  // The process handle stays open until this object dies, so the id is never recycled under us.
  void kill() override { TerminateProcess(process_.h, 1); }
  HANDLE handle() const { return process_.h; }

 private:
  Handle process_;
  DWORD pid_;
  std::unique_ptr<PipeReader> out_, err_;
};

}  // namespace

std::shared_ptr<Process> Process::start(const ProcessSpec& spec) {
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr));
  if (nul.h == INVALID_HANDLE_VALUE) fail("open NUL");
  SetHandleInformation(nul.h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  Handle outRead, outWrite, errRead, errWrite;
  HANDLE childOut = nul.h, childErr = nul.h;
  // merged sends both streams into one pipe; separate then moves stderr to a second pipe.
  if (spec.output == OutputMode::merged || spec.output == OutputMode::separate) {
    makePipe(outRead, outWrite);
    childOut = childErr = outWrite.h;
  }
  if (spec.output == OutputMode::separate) {
    makePipe(errRead, errWrite);
    childErr = errWrite.h;
  }
  std::wstring program = spec.program.wstring();
  // The first word is commandName when given, else the program path; CreateProcessW gets the path
  // separately, so this word only shapes the child's argv[0].
  std::wstring cmdline = quoteArg(spec.commandName.empty() ? program : win::widen(spec.commandName));
  for (const auto& a : spec.args) cmdline += L" " + quoteArg(win::widen(a));

  // Only the three standard handles are inherited, whatever else the service has open.
  HANDLE inherit[3] = {nul.h, childOut, childErr};
  // Counts distinct handles so each appears once in the list: discard has NUL alone (1), merged
  // adds the pipe (2), separate uses all three.
  DWORD count = childOut == childErr ? (childOut == nul.h ? 1 : 2) : 3;
  SIZE_T size = 0;
  // This first call only reports the buffer size for one attribute.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> buffer(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) fail("start " + spec.program.string());
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, count * sizeof(HANDLE), nullptr,
                            nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.h;
  si.StartupInfo.hStdOutput = childOut;
  si.StartupInfo.hStdError = childErr;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  std::wstring dir = spec.workDir.wstring();
  // Inheritance is on (TRUE) but narrowed to the handle list; an empty workDir keeps the service's
  // current directory.
  BOOL ok = CreateProcessW(program.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) fail("start " + spec.program.string(), err);
  // outWrite and errWrite close when this function returns, leaving the write ends to the child,
  // so the readers get ERROR_BROKEN_PIPE once it exits.
  return std::make_shared<WinProcess>(pi, std::move(outRead), std::move(errRead));
}

struct KillGroup::Impl {
  std::mutex mu;
  Handle job;
};

// With JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, every process in the job is ended when the last job
// handle closes, also when this process exits.
KillGroup::KillGroup() : impl_(std::make_unique<Impl>()) {
  impl_->job = Handle(CreateJobObjectW(nullptr, nullptr));
  if (impl_->job.h == nullptr) fail("create job");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(impl_->job.h, JobObjectExtendedLimitInformation, &limits, sizeof limits))
    fail("configure job");
}

KillGroup::~KillGroup() { close(); }

// Returns false after close, or when the process cannot be opened with terminate and set-quota
// rights or cannot be assigned; the lock keeps close from resetting the job during assignment.
bool KillGroup::assign(Process& process) {
  std::lock_guard lock(impl_->mu);
  if (impl_->job.h == nullptr) return false;
  Handle h(OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, static_cast<DWORD>(process.pid())));
  return h.h != nullptr && AssignProcessToJobObject(impl_->job.h, h.h);
}

void KillGroup::close() {
  std::lock_guard lock(impl_->mu);
  impl_->job.reset();  // the kill-on-close limit ends everything inside
}

const wchar_t* const taskkillPath = L"C:\\Windows\\System32\\taskkill.exe";

void killByName(std::string_view baseName, const std::filesystem::path& within) {
  if (within.empty()) {
    // The system's own tool at its fixed place (never one beside our executable): ends every
    // process of that image name on the machine, whoever started it.
    try {
      auto p = Process::start({taskkillPath, {"/F", "/IM", executableFileName(baseName)}, {}, OutputMode::discard,
                               "taskkill"});
      p->wait();
    } catch (const std::system_error&) {
    }
    return;
  }
  // A scoped sweep (development builds running several services side by side) must look at
  // each process's path, which taskkill cannot filter on.
  std::wstring image = win::widen(baseName) + L".exe";
  auto lower = [](std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
  };
  image = lower(image);
  // Both sides are lowercased because Windows paths compare without case; weakly_canonical also
  // accepts a directory that does not exist.
  std::wstring dir = lower(std::filesystem::weakly_canonical(within).wstring());
  Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap.h == INVALID_HANDLE_VALUE) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snap.h, &entry); more; more = Process32NextW(snap.h, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId() || lower(entry.szExeFile) != image) continue;
    Handle h(OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (h.h == nullptr) continue;
    wchar_t path[MAX_PATH * 4];
    DWORD size = static_cast<DWORD>(std::size(path));
    if (!QueryFullProcessImageNameW(h.h, 0, path, &size)) continue;
    // Only a process whose executable sits directly in within is ended; one in a subdirectory does
    // not match.
    if (lower(std::filesystem::path(path).parent_path().wstring()) != dir) continue;
    TerminateProcess(h.h, 1);
  }
}

std::string executableFileName(std::string_view baseName) { return std::string(baseName) + ".exe"; }

std::filesystem::path executablePath() {
  // 32768 wide characters hold the longest extended-length path; a return equal to the buffer size
  // means truncation and gives an empty path.
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

namespace {
std::function<void()>* terminationHandler = nullptr;
std::once_flag terminationOnce;

BOOL WINAPI consoleHandler(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // call_once starts the handler on a detached thread only for the first event, however many
      // arrive; returning TRUE marks the event as handled.
      std::call_once(terminationOnce, [] { std::thread(*terminationHandler).detach(); });
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

// The handler is stored before consoleHandler is installed, so an event never finds it unset.
void onTerminationRequest(std::function<void()> handler) {
  terminationHandler = new std::function<void()>(std::move(handler));
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

}  // namespace tarn::platform
