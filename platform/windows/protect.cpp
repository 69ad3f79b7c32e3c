#include "tarn/platform/protect.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <memory>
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

namespace {

// The DACL of a security descriptor; null when the call fails or the descriptor has none.
PACL mustDACL(PSECURITY_DESCRIPTOR descriptor) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) || !present) return nullptr;
  return dacl;
}

// Sets the SDDL's DACL on a file or directory as a protected DACL (inherited entries cut off);
// owner, group and SACL stay as they are.
void secure(const std::filesystem::path& path, const char* sddlText) {
  std::wstring sddl(sddlText, sddlText + std::strlen(sddlText));  // ASCII
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "convert sddl");
  std::unique_ptr<void, decltype(&LocalFree)> owned(sd, &LocalFree);
  PACL dacl = mustDACL(sd);
  if (dacl == nullptr) throw std::runtime_error("bad sddl");
  std::wstring name = path.wstring();
  DWORD err = SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    dacl, nullptr);
  if (err != ERROR_SUCCESS)
    throw std::system_error(static_cast<int>(err), std::system_category(), "secure " + path.string());
}

}  // namespace

void protect(const std::filesystem::path& path, Protection protection) {
  if (const char* sddl = protectionSddl(protection)) secure(path, sddl);
}

}  // namespace tarn::platform
