#pragma once
// Environment variables of the current process.
#include <optional>
#include <string>
#include <string_view>

namespace tarn::platform {

// The variable's value as UTF-8, or nothing when it is not set.
std::optional<std::string> getEnv(std::string_view name);

// Sets the variable to a UTF-8 value, or removes it when `value` is nothing; programs started
// afterwards inherit the change. Throws std::system_error when the OS refuses.
void setEnv(std::string_view name, const std::optional<std::string>& value);

}  // namespace tarn::platform
