/*
 * Encrypts attachments with AES-256-CBC and authenticates them with HMAC-SHA256, either whole in
 * one buffer or piece by piece through AttachmentEncryptor. Both ways give the same layout: 16
 * bytes of IV, padded ciphertext and a 32-byte tag over all before it. The first 32 bytes of the
 * key encrypt and the next 32 authenticate. Decryption checks the tag before it decrypts anything,
 * then checks and strips the padding itself.
 */
#include "service/attachments/attachment_cipher.hpp"

#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include "platform/log/span.hpp"

namespace brenik {

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Freeing the context wipes the expanded key and the chaining state.
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Reads exactly 32 bytes of key; the callers pass the second half of the attachment key.
std::array<std::uint8_t, 32> hmac(const std::uint8_t* key, const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 32> tag{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, 32, data, size, tag.data(), &len);
  return tag;
}

}  // namespace

// Traced for 20 bytes of plaintext: the buffer grows to 52, the update writes 16 bytes and the
// final call 16 more, it shrinks to 48 with the IV, and the tag makes it 80.
void attachment_encrypt_in_place(const AttachmentIv& iv, const AttachmentKey& key, std::vector<std::uint8_t>& buffer) {
  platform::log::Span span("encrypt_in_place");
  const std::size_t n = buffer.size();
  // Room for the IV (16), the most padding there can be (16) and the tag (32), so the steps below
  // do not reallocate.
  buffer.reserve(n + 64);
  // IV in front, room for the padding behind.
  buffer.resize(n + 16);
  // The ranges overlap, hence memmove, and it must run before the IV is written over the front.
  std::memmove(buffer.data() + 16, buffer.data(), n);
  std::memcpy(buffer.data(), iv.data(), 16);
  buffer.resize(n + 32);
  CipherCtx c;
  int out1 = 0, out2 = 0;
  EVP_EncryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(c.ctx, buffer.data() + 16, &out1, buffer.data() + 16, int(n));
  EVP_EncryptFinal_ex(c.ctx, buffer.data() + 16 + out1, &out2);
  buffer.resize(16 + std::size_t(out1) + std::size_t(out2));
  // The size was just cut to what was really written, so the tag covers IV and ciphertext and no
  // spare bytes.
  auto tag = hmac(key.data() + 32, buffer.data(), buffer.size());
  buffer.insert(buffer.end(), tag.begin(), tag.end());
}

// Padding adds 1 to 16 bytes, a whole block when the plaintext already fills its blocks: 0 bytes
// give 64 and 16 bytes give 80.
std::uint64_t attachment_ciphertext_length(std::uint64_t plaintext_length) {
  return 16 + (plaintext_length / 16 + 1) * 16 + 32;
}

struct AttachmentEncryptor::State {
  CipherCtx cipher;
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* mac_ctx = nullptr;
  AttachmentIv iv{};
  bool iv_written = false;
  bool finished = false;
  ~State() {
    EVP_MAC_CTX_free(mac_ctx);  // cleanses the key
    EVP_MAC_free(mac);
    OPENSSL_cleanse(iv.data(), iv.size());
  }
};

AttachmentEncryptor::AttachmentEncryptor(const AttachmentIv& iv, const AttachmentKey& key) : state_(new State) {
  state_->iv = iv;
  EVP_EncryptInit_ex(state_->cipher.ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  state_->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  state_->mac_ctx = EVP_MAC_CTX_new(state_->mac);
  // A writable array, because the parameter constructor takes a non-const pointer.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(state_->mac_ctx, key.data() + 32, 32, params);
}

AttachmentEncryptor::~AttachmentEncryptor() { delete state_; }

// Appends to `out` and leaves what is there alone. The output can lag behind the input: a first
// call with 20 bytes adds the IV and one block, and 4 bytes wait in the cipher for the next call.
void AttachmentEncryptor::update(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  if (state_->finished) return;
  const std::size_t start = out.size();
  if (!state_->iv_written) {
    out.insert(out.end(), state_->iv.begin(), state_->iv.end());
    state_->iv_written = true;
  }
  // OpenSSL takes int lengths: feed large pieces in slices.
  constexpr std::size_t slice = std::size_t(1) << 30;
  for (std::size_t done = 0; done < plaintext.size();) {
    std::size_t n = std::min(slice, plaintext.size() - done);
    const std::size_t before = out.size();
    // Bytes held over from earlier calls can complete an extra block, so the output may exceed the
    // input by up to one block.
    out.resize(before + n + 16);
    int written = 0;
    EVP_EncryptUpdate(state_->cipher.ctx, out.data() + before, &written, plaintext.data() + done, int(n));
    out.resize(before + std::size_t(written));
    done += n;
  }
  // Only what this call appended is hashed, including the IV on the first call; earlier contents
  // of `out` stay outside the tag.
  EVP_MAC_update(state_->mac_ctx, out.data() + start, out.size() - start);
}

void AttachmentEncryptor::finish(std::vector<std::uint8_t>& out) {
  if (state_->finished) return;
  // Writes the IV if no update came before, so an empty attachment still gets IV, padding block
  // and tag, 64 bytes in all.
  update({}, out);
  const std::size_t start = out.size();
  out.resize(start + 16);
  int written = 0;
  EVP_EncryptFinal_ex(state_->cipher.ctx, out.data() + start, &written);
  out.resize(start + std::size_t(written));
  EVP_MAC_update(state_->mac_ctx, out.data() + start, out.size() - start);
  std::array<std::uint8_t, 32> tag{};
  std::size_t tag_len = 0;
  EVP_MAC_final(state_->mac_ctx, tag.data(), &tag_len, tag.size());
  out.insert(out.end(), tag.begin(), tag.end());
  // From now on update and finish return without adding anything, as a tag has closed the output.
  state_->finished = true;
}

// A MacError leaves the buffer untouched. A failed padding check comes after decryption in place,
// so the buffer then holds changed data at its old length.
std::expected<void, AttachmentCipherError> attachment_decrypt_in_place(const AttachmentKey& key,
                                                                       std::vector<std::uint8_t>& buffer) {
  platform::log::Span span("decrypt_in_place");
  const std::size_t len = buffer.size();
  // Too short to hold a tag: rejected without reading outside it.
  if (len < 32) return std::unexpected(AttachmentCipherError::MacError);
  auto tag = hmac(key.data() + 32, buffer.data(), len - 32);
  // Compares in constant time, so the duration does not tell how many bytes of the tag were right.
  if (CRYPTO_memcmp(tag.data(), buffer.data() + len - 32, 32) != 0)
    return std::unexpected(AttachmentCipherError::MacError);
  // 48 is the IV plus the tag; a shorter input gets here only if its tag is correct.
  if (len < 48) return std::unexpected(AttachmentCipherError::PaddingError);
  const std::size_t c_len = len - 48;
  if (c_len == 0 || c_len % 16 != 0) return std::unexpected(AttachmentCipherError::PaddingError);
  CipherCtx c;
  EVP_DecryptInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key.data(), buffer.data());
  // With OpenSSL's own padding on, the update would hold back the last block, and the byte read
  // below would still be ciphertext.
  EVP_CIPHER_CTX_set_padding(c.ctx, 0);
  std::uint8_t iv[16];
  std::memcpy(iv, buffer.data(), 16);
  int out = 0;
  EVP_DecryptUpdate(c.ctx, buffer.data() + 16, &out, buffer.data() + 16, int(c_len));
  std::uint8_t p = buffer[16 + c_len - 1];
  bool good = p >= 1 && p <= 16;
  // Checked without an early exit.
  std::uint8_t diff = 0;
  // If the last byte is 3, the last three bytes must all be 3. The range check on p keeps the loop
  // inside the final block.
  if (good)
    for (std::size_t i = 0; i < p; ++i) diff |= std::uint8_t(buffer[16 + c_len - 1 - i] ^ p);
  if (!good || diff != 0) return std::unexpected(AttachmentCipherError::PaddingError);
  // A padding byte of 16 on a single block leaves 0, which is how an empty attachment comes back.
  const std::size_t plain = c_len - p;
  std::memmove(buffer.data(), buffer.data() + 16, plain);
  buffer.resize(plain);
  return {};
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> out{};
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

bool attachment_digest_matches(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> digest) {
  // The comparison reads 32 bytes from both sides, so any other length has to be turned away
  // first.
  if (digest.size() != 32) return false;
  auto actual = sha256(blob);
  return CRYPTO_memcmp(actual.data(), digest.data(), 32) == 0;
}

}  // namespace brenik
