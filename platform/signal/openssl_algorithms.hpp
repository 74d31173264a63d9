#pragma once
// OpenSSL 3 algorithm objects fetched once per process. Passing the legacy EVP_sha256() style
// pointers makes OpenSSL look the implementation up again on every initialisation, which costs
// more than hashing a short message.

#include <openssl/evp.h>

namespace platform::signal::ossl {

const EVP_MD* sha256();
const EVP_MD* sha512();
const EVP_CIPHER* aes256_ecb();
const EVP_CIPHER* aes256_cbc();
const EVP_CIPHER* aes256_ctr();
const EVP_CIPHER* aes256_gcm();
EVP_MAC* hmac();

}  // namespace platform::signal::ossl
