#include "tarn/platform/env.h"

#include <system_error>

#include "utf.h"

namespace tarn::platform {

std::optional<std::string> getEnv(std::string_view name) {
  std::wstring wname = win::widen(name);
  std::wstring value;
  // The value may grow between the size query and the read: ask again until it fits.
  for (DWORD size = 256;;) {
    value.resize(size);
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < size) {
      value.resize(n);
      return win::narrow(value);
    }
    size = n;  // n counts the terminating zero when the buffer was too small
  }
}

void setEnv(std::string_view name, const std::optional<std::string>& value) {
  std::wstring wname = win::widen(name);
  BOOL ok = value ? SetEnvironmentVariableW(wname.c_str(), win::widen(*value).c_str())
                  : SetEnvironmentVariableW(wname.c_str(), nullptr);
  if (ok) return;
  DWORD err = GetLastError();
  // Removing a variable that is not there is not a failure.
  if (!value && err == ERROR_ENVVAR_NOT_FOUND) return;
  throw std::system_error(static_cast<int>(err), std::system_category(), "SetEnvironmentVariable " + std::string(name));
}

}  // namespace tarn::platform
