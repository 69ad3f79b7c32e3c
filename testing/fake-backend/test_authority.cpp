/*
 * Creates a fresh P-256 certificate authority and one server certificate it signs, all in memory,
 * and returns both certificates and the server key as PEM text. issue builds either certificate;
 * makeTestAuthority picks the extensions that mark one as a CA and the other as a TLS server for
 * loopback names. Every OpenSSL object is held in Owned, so it is freed on every path, including
 * when check throws.
 */
#include "test_authority.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace tarn::testing {
namespace {

// A unique_ptr whose deleter calls the given OpenSSL free function, so each Key, Cert or BIO is
// released at scope end.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;
using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Cert = Owned<X509, X509_free>;

// Turns an OpenSSL failure into std::runtime_error, naming the step that failed.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test authority: ") + what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  // The context lets values such as "hash" and "keyid:always" read the subject's public key and
  // the issuer's key identifier.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy of the extension, so the local one is freed here.
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (self-signed when
// `issuer` is null), valid from a day ago for thirty days.
Cert issue(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
           const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // The version field counts from zero: 2 means X.509 v3, which is required for extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 128-bit random serial a positive integer.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tarn tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                             -1, 0);
  // A self-signed certificate is its own issuer, so its issuer name copies the subject set just
  // above, and the extension context also treats it as the issuer.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) addExtension(cert.get(), &ctx, nid, value);
  // Signing comes last, because any later change to the certificate would invalidate the
  // signature.
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pem(X509* cert) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // data points into the BIO's own memory, so it is copied into the string before the BIO is freed
  // at scope end.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem(EVP_PKEY* key) {
  Owned<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  // No cipher and no password are given, so the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

TestAuthority makeTestAuthority(const std::vector<std::string>& extraHostNames) {
  Key caKey = newKey();
  Cert ca = issue(caKey.get(), "Tarn test authority", nullptr, caKey.get(),
                  {{NID_basic_constraints, "critical,CA:TRUE"},
                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                   {NID_subject_key_identifier, "hash"}});

  std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const auto& host : extraHostNames) names += ",DNS:" + host;
  Key serverKey = newKey();
  Cert server = issue(serverKey.get(), "localhost", ca.get(), caKey.get(),
                      {{NID_basic_constraints, "critical,CA:FALSE"},
                       {NID_key_usage, "critical,digitalSignature"},
                       {NID_ext_key_usage, "serverAuth"},
                       {NID_subject_key_identifier, "hash"},
                       {NID_authority_key_identifier, "keyid:always"},
                       {NID_subject_alt_name, names}});
  return {pem(ca.get()), pem(server.get()), pem(serverKey.get())};
}

}  // namespace tarn::testing
