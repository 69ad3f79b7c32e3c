// Registration with the Windows service control manager, and the service's entry under it.
// Only the Win32 calls live here; their inputs come from registration.h and handler.h.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <ctime>
#include <iomanip>
#include <system_error>
#include <vector>

#include "tarn/platform/process.h"
#include "tarn/service/api.h"
#include "tarn/service/core_proc.h"
#include "tarn/service/handler.h"
#include "tarn/service/install.h"
#include "tarn/service/registration.h"
#include "tarn/settings.h"

namespace tarn::service {
namespace reg = registration;

// These constants go straight into the Win32 calls below, so these checks pin them to the Win32
// values they must equal.
static_assert(reg::serviceType == SERVICE_WIN32_OWN_PROCESS);
static_assert(reg::startType == SERVICE_AUTO_START);
static_assert(reg::errorControl == SERVICE_ERROR_IGNORE);
static_assert(reg::recoveryActions[0].type == SC_ACTION_RESTART);

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // Conversion takes two passes: the first call measures the wide length and the second fills the
  // buffer. An empty input returns early because a zero-length conversion would report failure.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// The default argument is evaluated at the call, so errorText must be called right after the
// failing API, before any other call can change the last error.
std::string errorText(const std::string& what, DWORD code = GetLastError()) {
  return what + ": " + std::system_category().message(static_cast<int>(code));
}

// This owns one service-manager handle and closes it on scope exit. It cannot be copied, and
// install assigns h directly after CreateServiceW so the destructor closes whichever handle is
// held.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE v) : h(v) {}
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

std::string exeDirText() { return exeDir().string(); }

}  // namespace

std::optional<std::string> install() {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.h == nullptr) return errorText("connect to the service manager");
  const std::wstring name = widen(reg::serviceName);
  ScHandle service(OpenServiceW(manager.h, name.c_str(), SERVICE_ALL_ACCESS));
  if (service.h == nullptr) {
    // createPath quotes only paths that contain whitespace. The description set below is best
    // effort, and its result is ignored.
    std::wstring path = widen(reg::createPath(exeDirText()));
    std::wstring display = widen(reg::displayName);
    service.h = CreateServiceW(manager.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, reg::serviceType,
                               reg::startType, reg::errorControl, path.c_str(), nullptr, nullptr, nullptr,
                               nullptr, nullptr);
    if (service.h == nullptr) return errorText("create service");
    std::wstring description = widen(serviceDescription);
    SERVICE_DESCRIPTIONW desc{description.data()};
    ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &desc);
  } else {
    // Keep every other setting; only the path and the start type are brought up to date.
    DWORD needed = 0;
    // The first call, with no buffer, learns the needed size. The fetched configuration is not
    // read further; a successful query only gates the update.
    QueryServiceConfigW(service.h, nullptr, 0, &needed);
    std::vector<char> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (needed != 0 && QueryServiceConfigW(service.h, config, needed, &needed)) {
      // updatePath always quotes the path. SERVICE_NO_CHANGE leaves the type and error control as
      // they are.
      std::wstring path = widen(reg::updatePath(exeDirText()));
      ChangeServiceConfigW(service.h, SERVICE_NO_CHANGE, reg::startType, SERVICE_NO_CHANGE, path.c_str(), nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // Recovery actions are copied into Win32 structs and applied to both new and existing services.
  // The reset period is in seconds and each delay in milliseconds, and the result is not checked.
  SC_ACTION actions[reg::recoveryActions.size()];
  for (std::size_t i = 0; i < reg::recoveryActions.size(); ++i)
    actions[i] = {static_cast<SC_ACTION_TYPE>(reg::recoveryActions[i].type), reg::recoveryActions[i].delayMs};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = reg::failureResetSeconds;
  failure.cActions = static_cast<DWORD>(reg::recoveryActions.size());
  failure.lpsaActions = actions;
  ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure);

  std::wstring sddl = widen(reg::serviceSddl);
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Only the DACL from the SDDL string is applied to the service. The descriptor is allocated by
  // the conversion call and freed with LocalFree whether or not the DACL is set.
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present)
      SetSecurityInfo(service.h, SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    LocalFree(sd);
  }

  SERVICE_STATUS status{};
  // A service that is already running counts as success and is not restarted.
  if (QueryServiceStatus(service.h, &status) && status.dwCurrentState == SERVICE_RUNNING) return std::nullopt;
  if (!StartServiceW(service.h, 0, nullptr)) return errorText("start service");
  return std::nullopt;
}

std::optional<std::string> uninstall() {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.h == nullptr) return errorText("connect to the service manager");
  const std::wstring name = widen(reg::serviceName);
  ScHandle service(OpenServiceW(manager.h, name.c_str(), SERVICE_ALL_ACCESS));
  if (service.h == nullptr) return std::nullopt;
  SERVICE_STATUS status{};
  // Polling only happens if the stop request was accepted. It waits at most stopPolls times
  // stopPollMs and ends early once the service is stopped or the status query fails.
  if (ControlService(service.h, SERVICE_CONTROL_STOP, &status)) {
    for (int i = 0; i < reg::stopPolls; ++i) {
      if (!QueryServiceStatus(service.h, &status) || status.dwCurrentState == SERVICE_STOPPED) break;
      Sleep(reg::stopPollMs);
    }
  }
  platform::killByName(coreBaseName);  // taskkill /F /IM tarn-core.exe
  // DeleteService fails if the service is already marked for deletion, and that failure is
  // reported.
  if (!DeleteService(service.h)) return errorText("delete service");
  return std::nullopt;
}

// --- the service's entry under the service manager ----------------------------------------

namespace {

// These globals are shared by serviceMain, controlHandler and report; the handler and report rely
// on serviceMain setting them first.
SERVICE_STATUS_HANDLE statusHandle = nullptr;
ChangeQueue* changeQueue = nullptr;
DWORD serviceExitCode = 0;

// Every control is queued for the handler, including unknown ones, but only stop, shutdown and
// interrogate are answered as handled.
DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP: changeQueue->push(ChangeRequest::stop); return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN: changeQueue->push(ChangeRequest::shutdown); return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: changeQueue->push(ChangeRequest::interrogate); return NO_ERROR;
    default: changeQueue->push(ChangeRequest::other); return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void report(ServiceState state, bool accepts, DWORD exitCode = 0) {
  // checkPoint rises with each pending report across the whole run and is 0 otherwise. Each
  // pending state promises progress within a 10 s wait hint, and stop and shutdown are accepted
  // together or not at all.
  static DWORD checkPoint = 0;
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  switch (state) {
    case ServiceState::startPending: s.dwCurrentState = SERVICE_START_PENDING; break;
    case ServiceState::running: s.dwCurrentState = SERVICE_RUNNING; break;
    case ServiceState::stopPending: s.dwCurrentState = SERVICE_STOP_PENDING; break;
    case ServiceState::stopped: s.dwCurrentState = SERVICE_STOPPED; break;
  }
  s.dwControlsAccepted = accepts ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = exitCode;
  bool pending = state == ServiceState::startPending || state == ServiceState::stopPending;
  s.dwCheckPoint = pending ? ++checkPoint : 0;
  s.dwWaitHint = pending ? 10000 : 0;
  SetServiceStatus(statusHandle, &s);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  // Static: the control handler may still be called while the service reports itself stopped.
  static ChangeQueue queue;
  // The queue pointer is set before the control handler is registered, so controlHandler never
  // sees it null.
  changeQueue = &queue;
  std::wstring name = widen(reg::serviceName);
  statusHandle = RegisterServiceCtrlHandlerExW(name.c_str(), controlHandler, nullptr);
  if (statusHandle == nullptr) {
    // If registration fails, there is no status handle to report through, so exit code 1 is left
    // for runAsService to return.
    serviceExitCode = 1;
    return;
  }
  ServeFunction serveFn = [](Context& context) {
    ServeOptions options;
    // Settings are read from the environment each time the service starts serving, not when it was
    // installed.
    options.strayScope = Settings::fromEnvironment().coreStrayScope;
    return serve(context, options);
  };
  // The handler drives the service through the queue and reports each state through the callback.
  // The code it returns goes into the final stopped status and the process exit code.
  auto [specific, code] = handler{}.Execute({}, queue, [](ServiceStatus s) { report(s.state, s.acceptsStopAndShutdown); },
                                            serveFn);
  (void)specific;
  serviceExitCode = code;
  report(ServiceState::stopped, false, code);
}

}  // namespace

std::optional<int> runAsService(std::ostream& err) {
  std::wstring name = widen(reg::serviceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  // StartServiceCtrlDispatcherW blocks until the service has stopped, so serviceExitCode has been
  // set by the time it returns.
  if (StartServiceCtrlDispatcherW(table)) return static_cast<int>(serviceExitCode);
  DWORD e = GetLastError();
  if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return std::nullopt;  // started from a console
  // Any other dispatcher failure is logged to err with a local timestamp and gives exit code 1.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_s(&tm, &now);
  err << std::put_time(&tm, "%Y/%m/%d %H:%M:%S") << " " << errorText("service dispatcher", e) << "\n";
  return 1;
}

}  // namespace tarn::service
