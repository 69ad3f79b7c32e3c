#pragma once
// Who may read the service's files. Windows applies protected DACLs; Linux sets the owner to
// the service's own user (root in production) and the mode bits.
#include <filesystem>

namespace tarn::platform {

enum class Protection {
  dataDir,      // the service's data directory: everyone may list and traverse (0755)
  privateDir,   // the core and update directories: the service only (0700)
  publicFile,   // the discovery file: everyone may read (0644)
  privateFile,  // the relaunch record and other state: the service only (0600)
};

// Applies the protection to an existing file or directory; throws std::system_error.
void protect(const std::filesystem::path& path, Protection protection);

// Windows build only: the SDDL that `protect` applies as a protected DACL; null where the object
// keeps what it inherits from the data directory.
const char* protectionSddl(Protection protection);

}  // namespace tarn::platform
