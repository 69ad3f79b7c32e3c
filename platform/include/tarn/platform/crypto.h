#pragma once
// SHA-256 from the operating system's crypto library.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarn::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // Ends the digest; the object may not be updated afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 64 lowercase hexadecimal digits of the SHA-256 digest of `bytes`.
inline std::string sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (auto b : h.finish()) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

}  // namespace tarn::platform
