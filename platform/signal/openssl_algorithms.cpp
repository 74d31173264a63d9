/*
 * Fetches each OpenSSL algorithm on first use and returns the same pointer from then on. The
 * language runs a local static's initialiser once, even when several threads make the first call
 * together. The objects belong to this code for the life of the process, so callers must not free
 * them.
 */
#include "platform/signal/openssl_algorithms.hpp"

#include <cstdlib>

namespace platform::signal::ossl {

namespace {
// A missing default provider leaves no way to do any cryptography; stop rather than limp on.
template <typename T>
T* must(T* p) {
  // Checked inside the initialiser, so no accessor can return null.
  if (p == nullptr) std::abort();
  return p;
}
}  // namespace

const EVP_MD* sha256() {
  static const EVP_MD* md = must(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md;
}
const EVP_MD* sha512() {
  static const EVP_MD* md = must(EVP_MD_fetch(nullptr, "SHA512", nullptr));
  return md;
}
const EVP_CIPHER* aes256_ecb() {
  static const EVP_CIPHER* c = must(EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr));
  return c;
}
const EVP_CIPHER* aes256_cbc() {
  static const EVP_CIPHER* c = must(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr));
  return c;
}
const EVP_CIPHER* aes256_ctr() {
  static const EVP_CIPHER* c = must(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr));
  return c;
}
const EVP_CIPHER* aes256_gcm() {
  static const EVP_CIPHER* c = must(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  return c;
}
EVP_MAC* hmac() {
  static EVP_MAC* mac = must(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  return mac;
}

}  // namespace platform::signal::ossl
