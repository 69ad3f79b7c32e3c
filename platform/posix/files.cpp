/*
 * Reads and replaces whole files with raw POSIX calls. writeFileAtomic creates a uniquely named
 * sibling with mkstemp, sets its mode, writes and syncs it, then renames it over the target. Each
 * failure after creation closes and unlinks the temporary before fail turns the saved errno into
 * std::system_error.
 */
#include "tarn/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarn::platform {
namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

}  // namespace

std::string readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      // close may overwrite errno, so the read error is saved and restored before fail reads it.
      errno = e;
      fail("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                     std::optional<std::filesystem::perms> mode) {
  // mkstemp replaces the six X characters in place, e.g. /a/b.json becomes /a/b.json.tmp- plus six
  // unique characters; the same directory keeps rename on one file system.
  std::string tmpl = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) fail("create", path);
  auto abandon = [&](const char* what) {
    int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    errno = e;
    fail(what, path);
  };
  // mkstemp makes 0600; without an explicit mode the file gets the usual umask-based mode.
  mode_t bits;
  if (mode) {
    bits = static_cast<mode_t>(*mode) & 07777;
  } else {
    // The umask can only be read by setting it, so it is set to 0 and restored at once; with mask
    // 022 the file gets 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    bits = 0666 & ~mask;
  }
  if (::fchmod(fd, bits) != 0) abandon("chmod");
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) abandon("sync");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    errno = e;
    fail("close", path);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    errno = e;
    fail("rename", path);
  }
}

}  // namespace tarn::platform
