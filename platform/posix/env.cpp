#include "tarn/platform/env.h"

#include <cstdlib>

namespace tarn::platform {

std::optional<std::string> getEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tarn::platform
