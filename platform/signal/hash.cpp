#include "platform/signal/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

// The SHA-256 and SHA-512 block interfaces are marked deprecated in OpenSSL 3 in favour of EVP, whose per-call
// context allocation and algorithm fetch cost more than a short MAC itself.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace platform::signal {

namespace {

// On the block functions directly, with the state on the stack: no context allocation or
// algorithm fetch per digest (signing hashes twice per signature).
std::array<std::uint8_t, 32> sha256_of(std::initializer_list<ByteView> parts) {
  std::array<std::uint8_t, 32> out{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  for (auto p : parts) SHA256_Update(&ctx, p.data(), p.size());
  SHA256_Final(out.data(), &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return out;
}

std::array<std::uint8_t, 64> sha512_of(std::initializer_list<ByteView> parts) {
  std::array<std::uint8_t, 64> out{};
  SHA512_CTX ctx;
  SHA512_Init(&ctx);
  for (auto p : parts) SHA512_Update(&ctx, p.data(), p.size());
  SHA512_Final(out.data(), &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return out;
}

}  // namespace

std::array<std::uint8_t, 32> sha256(ByteView data) { return sha256_of({data}); }
std::array<std::uint8_t, 64> sha512(ByteView data) { return sha512_of({data}); }
std::array<std::uint8_t, 64> sha512(std::initializer_list<ByteView> parts) { return sha512_of(parts); }

namespace {

// HMAC-SHA256 on the SHA-256 block function directly: the key's inner and outer pads are hashed
// once into two states, and each MAC starts from copies of them. No allocation or algorithm
// lookup per MAC, which matters for HKDF's chain of short MACs.
struct HmacKey {
  SHA256_CTX inner;
  SHA256_CTX outer;

  explicit HmacKey(ByteView key) {
    std::array<std::uint8_t, 64> block{};
    if (key.size() > block.size()) {
      const auto hashed = sha256(key);
      std::copy(hashed.begin(), hashed.end(), block.begin());
    } else {
      std::copy(key.begin(), key.end(), block.begin());
    }
    std::array<std::uint8_t, 64> pad;
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
    SHA256_Init(&inner);
    SHA256_Update(&inner, pad.data(), pad.size());
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&outer);
    SHA256_Update(&outer, pad.data(), pad.size());
    OPENSSL_cleanse(block.data(), block.size());
    OPENSSL_cleanse(pad.data(), pad.size());
  }
  ~HmacKey() { OPENSSL_cleanse(this, sizeof *this); }
  HmacKey(const HmacKey&) = default;
  HmacKey& operator=(const HmacKey&) = default;
};

struct HmacRun {
  SHA256_CTX ctx;
  const HmacKey* key;

  explicit HmacRun(const HmacKey& k) : ctx(k.inner), key(&k) {}
  ~HmacRun() { OPENSSL_cleanse(&ctx, sizeof ctx); }
  void update(ByteView data) {
    if (!data.empty()) SHA256_Update(&ctx, data.data(), data.size());
  }
  std::array<std::uint8_t, 32> finish() {
    std::array<std::uint8_t, 32> inner_hash{};
    SHA256_Final(inner_hash.data(), &ctx);
    ctx = key->outer;
    SHA256_Update(&ctx, inner_hash.data(), inner_hash.size());
    std::array<std::uint8_t, 32> out{};
    SHA256_Final(out.data(), &ctx);
    OPENSSL_cleanse(inner_hash.data(), inner_hash.size());
    return out;
  }
};

}  // namespace

std::array<std::uint8_t, 32> hmac_sha256(ByteView key, ByteView data) {
  const HmacKey k(key);
  HmacRun run(k);
  run.update(data);
  return run.finish();
}

struct HmacSha256::State {
  HmacKey key;
  HmacRun run;
  explicit State(ByteView k) : key(k), run(key) {}
};

HmacSha256::HmacSha256(ByteView key) : state_(std::make_unique<State>(key)) {}
HmacSha256::~HmacSha256() = default;
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;

void HmacSha256::update(ByteView data) { state_->run.update(data); }

std::array<std::uint8_t, 32> HmacSha256::finish() { return state_->run.finish(); }

Result<Bytes> hkdf_sha256(ByteView input_key, ByteView salt, ByteView info, std::size_t length) {
  if (length > 255 * 32) return std::unexpected(SignalError::invalid_argument("HKDF output is too long"));
  // Extract, then expand (RFC 5869): the pseudo-random key is padded once for every block.
  std::array<std::uint8_t, 32> zero_salt{};
  auto prk = hmac_sha256(salt.empty() ? ByteView(zero_salt) : salt, input_key);
  const HmacKey prk_key(prk);
  secure_wipe(prk);
  Bytes out;
  out.reserve(length);
  std::array<std::uint8_t, 32> block{};
  std::size_t block_len = 0;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    HmacRun mac(prk_key);
    mac.update(ByteView(block.data(), block_len));
    mac.update(info);
    mac.update(ByteView(&counter, 1));
    block = mac.finish();
    block_len = block.size();
    std::size_t take = std::min(block.size(), length - out.size());
    out.insert(out.end(), block.begin(), block.begin() + take);
  }
  secure_wipe(block);
  return out;
}

}  // namespace platform::signal
