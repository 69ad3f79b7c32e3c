#pragma once
// Environment variables of the current process.
#include <optional>
#include <string>
#include <string_view>

namespace tarn::platform {

// The variable's value as UTF-8, or nothing when it is not set.
std::optional<std::string> getEnv(std::string_view name);

}  // namespace tarn::platform
