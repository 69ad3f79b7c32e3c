#include "tarn/platform/env.h"

#include "utf.h"

namespace tarn::platform {

std::optional<std::string> getEnv(std::string_view name) {
  std::wstring wname = win::widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return win::narrow(value);
}

}  // namespace tarn::platform
