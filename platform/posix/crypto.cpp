/*
 * Computes SHA-256 through OpenSSL's EVP digest interface: the constructor allocates and
 * initialises a context, update feeds bytes into it, finish writes the 32-byte digest and the
 * destructor frees the context. Each OpenSSL call that does not return 1 becomes
 * std::runtime_error.
 */
#include "tarn/platform/crypto.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tarn::platform {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1) throw std::runtime_error("sha256 update");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("sha256 final");
  return out;
}

}  // namespace tarn::platform
