#pragma once
// Sets (or removes) an environment variable for one test and puts the old value back after it.
#include <filesystem>
#include <optional>
#include <string>

#include "tarn/platform/env.h"

namespace tarn::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), old_(platform::getEnv(name_)) {
    platform::setEnv(name_, value);
  }
  ~ScopedEnv() { platform::setEnv(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A path as UTF-8 text, the form the platform's environment calls take.
inline std::string utf8(const std::filesystem::path& p) {
  auto s = p.u8string();
  return {s.begin(), s.end()};
}

}  // namespace tarn::testing
