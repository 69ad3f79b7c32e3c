/*
 * Reads whole files and replaces files atomically, turning each Win32 failure into a
 * std::system_error that carries the error code, the step and the path. A replacement is written
 * to a randomly named sibling, flushed to disk and then renamed over the target, so the target
 * holds either its old content or all of the new.
 */
#include "tarn/platform/files.h"

#include <windows.h>

#include <system_error>

#include "tarn/platform/random.h"

namespace tarn::platform {
namespace {

// The code defaults to GetLastError() at the call, so a caller that runs CloseHandle first saves
// the code beforehand and passes it in.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path, DWORD err = GetLastError()) {
  throw std::system_error(static_cast<int>(err), std::system_category(), std::string(what) + " " + path.string());
}

}  // namespace

std::string readFile(const std::filesystem::path& path) {
  // Sharing write and delete lets other processes keep writing, renaming or deleting the file
  // while it is read here.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      fail("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

// Windows has no POSIX mode bits: access is set by the caller's DACL, so `mode` is ignored here.
void writeFileAtomic(const std::filesystem::path& path, std::string_view data,
                     std::optional<std::filesystem::perms>) {
  std::byte salt[6];
  secureRandom(salt);
  std::wstring tmp = path.wstring() + L".tmp-";
  // Each random byte picks a lowercase letter by its value mod 26: byte 200 gives 18, 's'.
  for (auto b : salt) tmp += static_cast<wchar_t>(L'a' + (static_cast<unsigned>(b) % 26));
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("create", path);
  // On any later failure the temporary file is closed and deleted so no partial file is left
  // beside the target.
  auto abandon = [&](const char* what) {
    DWORD e = GetLastError();
    CloseHandle(h);
    DeleteFileW(tmp.c_str());
    fail(what, path, e);
  };
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    // WriteFile takes a DWORD count, so large data is written in pieces of at most 1 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!WriteFile(h, data.data() + done, chunk, &n, nullptr)) abandon("write");
    done += n;
  }
  if (!FlushFileBuffers(h)) abandon("sync");
  CloseHandle(h);
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = GetLastError();
    DeleteFileW(tmp.c_str());
    fail("rename", path, e);
  }
}

}  // namespace tarn::platform
