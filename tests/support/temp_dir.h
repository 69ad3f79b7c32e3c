#pragma once
// A fresh directory under the system's temporary directory, removed with everything in it.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tarn/platform/random.h"

namespace tarn::testing {

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix = "tarn-test") {
    auto base = std::filesystem::temp_directory_path();
    // A random name that nobody holds yet: create_directory reports false when it exists.
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::byte salt[6];
      platform::secureRandom(salt);
      std::string name = prefix + "-";
      for (auto b : salt) name += "0123456789abcdefghijklmnopqrstuv"[static_cast<unsigned>(b) % 32];
      if (std::filesystem::create_directory(base / name)) {
        path = base / name;
        return;
      }
    }
    throw std::runtime_error("no free temporary directory name under " + base.string());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace tarn::testing
