#include "tarn/platform/protect.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarn::platform {
// Protected DACLs: entries inherited from the parent are cut off.
const char* protectionSddl(Protection protection) {
  switch (protection) {
    case Protection::dataDir:
      return "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;IU)";
    case Protection::publicFile:
      return "D:PAI(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;IU)";
    case Protection::privateDir:
    case Protection::privateFile:
      // SYSTEM and Administrators inherit full control from the data directory; the interactive
      // users' entry there is not inheritable, so nothing more is needed.
      return nullptr;
  }
  return nullptr;
}

void protect(const std::filesystem::path& path, Protection protection) {
  const char* text = protectionSddl(protection);
  if (text == nullptr) return;
  std::wstring sddl(text, text + std::strlen(text));  // ASCII
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "convert sddl");
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present) {
    LocalFree(sd);
    throw std::runtime_error("bad sddl");
  }
  std::wstring name = path.wstring();
  DWORD err = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    dacl, nullptr);
  LocalFree(sd);
  if (err != ERROR_SUCCESS)
    throw std::system_error(static_cast<int>(err), std::system_category(), "secure " + path.string());
}

}  // namespace tarn::platform
