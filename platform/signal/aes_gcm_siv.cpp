/*
 * Builds AES-256-GCM-SIV from single-block AES and POLYVAL. Each call derives fresh authentication
 * and encryption keys from the long-term key and the nonce, which are wiped when the call ends.
 * Encryption computes the tag from the plaintext first and then uses that tag as the starting
 * counter; decryption has to run the other way, recovering the plaintext before it can recompute
 * and compare the tag.
 */
#include "platform/signal/aes_gcm_siv.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "platform/signal/openssl_algorithms.hpp"
#include "platform/signal/polyval.hpp"

namespace platform::signal {

namespace {

// Limits of RFC 8452 section 6: plaintext and associated data up to 2^36 bytes.
constexpr std::uint64_t kMaxInput = std::uint64_t{1} << 36;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// AES-256 in ECB mode without padding: the raw block function the construction is made of.
class AesBlocks {
 public:
  // A constructor cannot return an error, so failure is kept in `ok_`; callers check `ok()` before
  // they encrypt.
  explicit AesBlocks(const std::uint8_t* key) : ctx_(EVP_CIPHER_CTX_new()) {
    // Without padding, each update gives out exactly as many bytes as it takes in and no final
    // step is needed.
    ok_ = ctx_ && EVP_EncryptInit_ex(ctx_.get(), ossl::aes256_ecb(), nullptr, key, nullptr) == 1 &&
          EVP_CIPHER_CTX_set_padding(ctx_.get(), 0) == 1;
  }
  bool ok() const { return ok_; }
  // `n` is a multiple of 16; in and out may be the same buffer.
  bool encrypt(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    int len = 0;
    return n == 0 || (EVP_EncryptUpdate(ctx_.get(), out, &len, in, static_cast<int>(n)) == 1 &&
                      static_cast<std::size_t>(len) == n);
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
  bool ok_ = false;
};

// Writes little-endian whatever the host's byte order.
void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The keys of one nonce: `auth` keys POLYVAL, `enc` encrypts both the tag and the counter blocks.
// The destructor wipes them on error returns too.
struct Keys {
  std::uint8_t auth[16];
  std::uint8_t enc[32];
  ~Keys() {
    secure_wipe(auth);
    secure_wipe(enc);
  }
};

// Section 4: the per-nonce keys are the first halves of AES(K, LE32(i) || nonce), i = 0..5.
bool derive_keys(const std::uint8_t* key, ByteView nonce, Keys& keys) {
  // The nonce must have 12 bytes, which both callers check before they come here.
  AesBlocks aes(key);
  if (!aes.ok()) return false;
  std::uint8_t blocks[6 * 16];
  for (std::uint8_t i = 0; i < 6; ++i) {
    std::uint8_t* b = blocks + 16 * i;
    // The index is a 32-bit little-endian number; it stays below 6, so only its first byte is ever
    // non-zero.
    std::memset(b, 0, 4);
    b[0] = i;
    std::memcpy(b + 4, nonce.data(), 12);
  }
  if (!aes.encrypt(blocks, blocks, sizeof blocks)) return false;
  // Blocks 0 and 1 give the 16 bytes of `auth`, blocks 2 to 5 the 32 bytes of `enc`. The second
  // half of each block is dropped.
  for (int i = 0; i < 2; ++i) std::memcpy(keys.auth + 8 * i, blocks + 16 * i, 8);
  for (int i = 0; i < 4; ++i) std::memcpy(keys.enc + 8 * i, blocks + 16 * (i + 2), 8);
  secure_wipe(blocks);
  return true;
}

// The tag before encryption: POLYVAL over AD, plaintext and their bit lengths, xored with the
// nonce, top bit cleared.
void tag_input(const Keys& keys, ByteView nonce, ByteView plaintext, ByteView ad, std::uint8_t* out) {
  polyval::Polyval poly(keys.auth);
  poly.padded(ad);
  poly.padded(plaintext);
  std::uint8_t lengths[16];
  // Lengths count bits, so 20 bytes of associated data are stored as 160. The input limit of 2^36
  // bytes keeps the product far below 64 bits.
  store64(lengths, static_cast<std::uint64_t>(ad.size()) * 8);
  store64(lengths + 8, static_cast<std::uint64_t>(plaintext.size()) * 8);
  poly.block(lengths);
  poly.result(out);
  for (int i = 0; i < 12; ++i) out[i] ^= nonce[i];
  // `ctr` sets this same bit, so the block encrypted into the tag can never equal a counter block
  // under the same key.
  out[15] &= 0x7f;
}

// CTR mode with the 32-bit little-endian counter in the first four bytes of the block.
bool ctr(AesBlocks& aes, const std::uint8_t* tag, ByteView in, std::uint8_t* out) {
  // Encrypting up to 64 counter blocks per call saves a call into OpenSSL for each block.
  constexpr std::size_t kChunk = 64 * 16;
  std::uint8_t stream[kChunk];
  std::uint8_t counter[16];
  std::memcpy(counter, tag, 16);
  counter[15] |= 0x80;
  // The counter starts at the tag's first four bytes and wraps modulo 2^32; no carry reaches the
  // other twelve bytes, which stay fixed for the message.
  std::uint32_t n = static_cast<std::uint32_t>(counter[0]) | (static_cast<std::uint32_t>(counter[1]) << 8) |
                    (static_cast<std::uint32_t>(counter[2]) << 16) | (static_cast<std::uint32_t>(counter[3]) << 24);
  for (std::size_t done = 0; done < in.size();) {
    std::size_t len = std::min(kChunk, in.size() - done);
    // Rounds up, so a last piece of 20 bytes takes 2 blocks, and the 12 spare keystream bytes go
    // unused.
    std::size_t blocks = (len + 15) / 16;
    for (std::size_t b = 0; b < blocks; ++b, ++n) {
      std::memcpy(stream + 16 * b, counter, 16);
      for (int i = 0; i < 4; ++i) stream[16 * b + i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    if (!aes.encrypt(stream, stream, blocks * 16)) return false;
    for (std::size_t i = 0; i < len; ++i) out[done + i] = in[done + i] ^ stream[i];
    done += len;
  }
  secure_wipe(stream);
  return true;
}

}  // namespace

// Copies 32 bytes unchecked; `create` has verified the size.
Aes256GcmSiv::Aes256GcmSiv(ByteView key) { std::memcpy(key_.data(), key.data(), kKeySize); }
Aes256GcmSiv::~Aes256GcmSiv() { secure_wipe(key_); }

Result<Aes256GcmSiv> Aes256GcmSiv::create(ByteView key) {
  if (key.size() != kKeySize) return std::unexpected(SignalError::invalid_argument("AES-GCM-SIV key must be 32 bytes"));
  return Aes256GcmSiv(key);
}

Result<Bytes> Aes256GcmSiv::encrypt(ByteView plaintext, ByteView nonce, ByteView associated_data) const {
  if (nonce.size() != kNonceSize)
    return std::unexpected(SignalError::invalid_argument("AES-GCM-SIV nonce must be 12 bytes"));
  if (plaintext.size() > kMaxInput || associated_data.size() > kMaxInput) {
    return std::unexpected(SignalError::invalid_argument("AES-GCM-SIV input is too long"));
  }
  Keys keys;
  if (!derive_keys(key_.data(), nonce, keys)) return std::unexpected(SignalError::internal("AES failed"));
  AesBlocks aes(keys.enc);
  Bytes out(plaintext.size() + kTagSize);
  // The tag is computed and encrypted in place, in the last 16 bytes of the output.
  std::uint8_t* tag = out.data() + plaintext.size();
  tag_input(keys, nonce, plaintext, associated_data, tag);
  // The order is fixed: the tag must be encrypted before `ctr`, which takes its starting counter
  // from the finished tag.
  if (!aes.ok() || !aes.encrypt(tag, tag, 16) || !ctr(aes, tag, plaintext, out.data())) {
    return std::unexpected(SignalError::internal("AES failed"));
  }
  return out;
}

Result<Bytes> Aes256GcmSiv::decrypt(ByteView ciphertext_and_tag, ByteView nonce, ByteView associated_data) const {
  if (nonce.size() != kNonceSize)
    return std::unexpected(SignalError::invalid_argument("AES-GCM-SIV nonce must be 12 bytes"));
  if (ciphertext_and_tag.size() < kTagSize) {
    return std::unexpected(SignalError::invalid_argument("AES-GCM-SIV ciphertext is too short"));
  }
  // The check above ensures that this subtraction cannot wrap.
  if (ciphertext_and_tag.size() - kTagSize > kMaxInput || associated_data.size() > kMaxInput) {
    return std::unexpected(SignalError::invalid_argument("AES-GCM-SIV input is too long"));
  }
  auto body = ciphertext_and_tag.first(ciphertext_and_tag.size() - kTagSize);
  auto tag = ciphertext_and_tag.last(kTagSize);
  Keys keys;
  if (!derive_keys(key_.data(), nonce, keys)) return std::unexpected(SignalError::internal("AES failed"));
  AesBlocks aes(keys.enc);
  Bytes plaintext(body.size());
  // The tag covers the plaintext, so decryption comes first and its result stays unauthenticated
  // until the comparison below.
  if (!aes.ok() || !ctr(aes, tag.data(), body, plaintext.data())) {
    return std::unexpected(SignalError::internal("AES failed"));
  }
  std::uint8_t expected[16];
  tag_input(keys, nonce, plaintext, associated_data, expected);
  if (!aes.encrypt(expected, expected, 16)) return std::unexpected(SignalError::internal("AES failed"));
  // The comparison takes the same time wherever the tags differ, and a mismatch wipes the
  // plaintext before the error is returned.
  if (!constant_time_equal(ByteView(expected, 16), tag)) {
    secure_wipe(plaintext);
    return std::unexpected(SignalError::invalid_argument("AES-GCM-SIV authentication failed"));
  }
  return plaintext;
}

}  // namespace platform::signal
