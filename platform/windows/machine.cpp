#include "tarn/platform/machine.h"

#include <cwctype>

#include "utf.h"

namespace tarn::platform {

std::string machineGuid() {
  // Read the 64-bit view directly: the same value "reg query ... /v MachineGuid" prints,
  // without starting a console process.
  const wchar_t* key = L"SOFTWARE\\Microsoft\\Cryptography";
  const DWORD flags = RRF_RT_REG_SZ | RRF_SUBKEY_WOW6464KEY;
  DWORD bytes = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"MachineGuid", flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
      bytes < sizeof(wchar_t))
    return {};
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key, L"MachineGuid", flags, nullptr, value.data(), &bytes) != ERROR_SUCCESS)
    return {};
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && (value.back() == L'\0' || iswspace(value.back()))) value.pop_back();
  // The registry tool's output is matched up to the first blank; keep that rule.
  auto blank = value.find_first_of(L" \t\r\n");
  if (blank != std::wstring::npos) value.resize(blank);
  return win::narrow(value);
}

}  // namespace tarn::platform
