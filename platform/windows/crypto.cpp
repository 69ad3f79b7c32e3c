/*
 * Computes SHA-256 through Windows CNG: the constructor opens the SHA-256 provider and creates a
 * hash object on it, update and finish feed bytes and collect the 32-byte digest, and the
 * destructor releases whichever handles were opened. A negative NTSTATUS marks failure and becomes
 * std::runtime_error.
 */
#include "tarn/platform/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

namespace tarn::platform {

struct Sha256::Impl {
  BCRYPT_ALG_HANDLE alg = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (BCryptOpenAlgorithmProvider(&impl_->alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0 ||
      BCryptCreateHash(impl_->alg, &impl_->hash, nullptr, 0, nullptr, 0, 0) < 0)
    throw std::runtime_error("sha256 init");
}

Sha256::~Sha256() {
  if (impl_->hash) BCryptDestroyHash(impl_->hash);
  if (impl_->alg) BCryptCloseAlgorithmProvider(impl_->alg, 0);
}

void Sha256::update(std::string_view bytes) {
  // The API's input pointer is non-const, hence the const_cast; the size is narrowed to ULONG.
  if (BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                     static_cast<ULONG>(bytes.size()), 0) < 0)
    throw std::runtime_error("sha256 update");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  if (BCryptFinishHash(impl_->hash, out.data(), static_cast<ULONG>(out.size()), 0) < 0)
    throw std::runtime_error("sha256 final");
  return out;
}

}  // namespace tarn::platform
