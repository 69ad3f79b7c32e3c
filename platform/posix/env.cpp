/*
 * Reads and changes environment variables through the C library; each name is copied into a
 * std::string so that it is zero-terminated.
 */
#include "tarn/platform/env.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace tarn::platform {

std::optional<std::string> getEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void setEnv(std::string_view name, const std::optional<std::string>& value) {
  std::string key(name);
  // The overwrite flag 1 replaces a value that is already set.
  int rc = value ? ::setenv(key.c_str(), value->c_str(), 1) : ::unsetenv(key.c_str());
  if (rc != 0) throw std::system_error(errno, std::generic_category(), "setenv " + key);
}

}  // namespace tarn::platform
