/*
 * Resolves directories on POSIX: the user directory follows XDG_DATA_HOME, else HOME/.local/share,
 * and an empty variable counts as unset.
 */
#include "tarn/platform/paths.h"

#include <stdexcept>

#include "tarn/platform/env.h"

namespace tarn::platform {

std::filesystem::path userDataDir() {
  std::filesystem::path base;
  if (auto xdg = getEnv("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (auto home = getEnv("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    throw std::runtime_error("no home directory");
  }
  auto dir = base / "Tarn";
  // create_directories does nothing when the directory exists and throws filesystem_error, a
  // runtime_error, when it cannot be made.
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path serviceDataDir() {
  if (auto pd = getEnv("ProgramData"); pd && !pd->empty()) return std::filesystem::path(*pd) / "Tarn";
  return "/var/lib/tarn";
}

}  // namespace tarn::platform
