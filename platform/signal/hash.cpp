#include "platform/signal/hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "platform/signal/openssl_algorithms.hpp"

namespace platform::signal {

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
  std::array<std::uint8_t, N> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  unsigned int len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == N;
  EVP_MD_CTX_free(ctx);
  // Hashing in memory fails only on allocation failure; there is no sound way to go on.
  if (!ok) std::abort();
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) { return digest<32>(ossl::sha256(), {data}); }
std::array<std::uint8_t, 64> sha512(ByteView data) { return digest<64>(ossl::sha512(), {data}); }
std::array<std::uint8_t, 64> sha512(std::initializer_list<ByteView> parts) {
  return digest<64>(ossl::sha512(), parts);
}

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  HmacSha256 mac(key);
  mac.update(data);
  return mac.finish();
}

struct HmacSha256::State {
  EVP_MAC_CTX* ctx = nullptr;
  ~State() { EVP_MAC_CTX_free(ctx); }
};

HmacSha256::HmacSha256(ByteView key) : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MAC_CTX_new(ossl::hmac());
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  static const std::uint8_t empty = 0;
  const std::uint8_t* k = key.empty() ? &empty : key.data();
  if (!state_->ctx || EVP_MAC_init(state_->ctx, k, key.size(), params) != 1) std::abort();
}
HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

void HmacSha256::update(ByteView data) {
  if (data.empty()) return;
  if (EVP_MAC_update(state_->ctx, data.data(), data.size()) != 1) std::abort();
}

std::array<std::uint8_t, 32> HmacSha256::finish() {
  std::array<std::uint8_t, 32> out{};
  std::size_t len = 0;
  if (EVP_MAC_final(state_->ctx, out.data(), &len, out.size()) != 1 || len != 32) std::abort();
  return out;
}

Result<Bytes> hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::size_t length) {
  if (length > 255 * 32) return std::unexpected(SignalError::invalid_argument("HKDF output is too long"));
  // Extract, then expand (RFC 5869), on our HMAC: small, and the same on every OpenSSL 3.
  std::array<std::uint8_t, 32> zero_salt{};
  auto prk = hmac_sha256(salt.empty() ? ByteView(zero_salt) : salt, input_key);
  Bytes out;
  out.reserve(length);
  std::array<std::uint8_t, 32> block{};
  std::size_t block_len = 0;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    HmacSha256 mac(prk);
    mac.update(ByteView(block.data(), block_len));
    mac.update(info);
    mac.update(ByteView(&counter, 1));
    block = mac.finish();
    block_len = block.size();
    std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + take);
  }
  secure_wipe(prk);
  secure_wipe(block);
  return out;
}

}  // namespace platform::signal
