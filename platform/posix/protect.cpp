#include "tarn/platform/protect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarn::platform {

void protect(const std::filesystem::path& path, Protection protection) {
  mode_t mode = 0;
  switch (protection) {
    case Protection::dataDir: mode = 0755; break;
    case Protection::privateDir: mode = 0700; break;
    case Protection::publicFile: mode = 0644; break;
    case Protection::privateFile: mode = 0600; break;
  }
  // The service's own user owns its state (root in production); a file planted by someone else
  // is taken over before its mode is set.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), "stat " + path.string());
  if (S_ISLNK(st.st_mode)) throw std::system_error(ELOOP, std::generic_category(), "protect " + path.string());
  if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::lchown(path.c_str(), ::geteuid(), ::getegid()) != 0)
    throw std::system_error(errno, std::generic_category(), "chown " + path.string());
  if (::chmod(path.c_str(), mode) != 0) throw std::system_error(errno, std::generic_category(), "chmod " + path.string());
}

}  // namespace tarn::platform
