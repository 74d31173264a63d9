/*
 * Encrypts and decrypts whole buffers with AES-256 through OpenSSL's EVP interface. Each public
 * operation checks its sizes, sets up a context of its own and passes the data through one shared
 * helper that does the update and final steps. Wrong sizes and failed padding or tag checks come
 * back as invalid-argument errors, failed OpenSSL setup as internal ones. No state outlives a
 * call.
 */
#include "platform/signal/aes.hpp"

#include <openssl/evp.h>

#include <memory>

#include "platform/signal/openssl_algorithms.hpp"

namespace platform::signal {

namespace {

// Frees the context on every return path, early errors included.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

SignalError bad(const char* what) { return SignalError::invalid_argument(what); }

// Runs one cipher pass over `input` (init already done) and appends to `out`.
bool run(EVP_CIPHER_CTX* ctx, ByteView input, Bytes& out, bool finalize) {
  std::size_t start = out.size();
  // The spare block leaves room for the padding that CBC encryption adds: 32 bytes of plaintext
  // become 48.
  out.resize(start + input.size() + kAesBlockSize);
  int len = 0;
  // Empty input skips the update and len stays 0. The final step still matters then: CBC
  // encryption turns an empty plaintext into one full block of padding.
  if (!input.empty() &&
      EVP_CipherUpdate(ctx, out.data() + start, &len, input.data(), static_cast<int>(input.size())) != 1) {
    return false;
  }
  std::size_t written = static_cast<std::size_t>(len);
  if (finalize) {
    int tail = 0;
    // On decryption this step is the check: of the padding in CBC, of the tag in GCM. On failure
    // `out` keeps its enlarged size, so the caller can wipe all that was written.
    if (EVP_CipherFinal_ex(ctx, out.data() + start + written, &tail) != 1) return false;
    written += static_cast<std::size_t>(tail);
  }
  out.resize(start + written);
  return true;
}

Result<Bytes> cbc(ByteView key, ByteView iv, ByteView input, int encrypt) {
  if (key.size() != kAesKeySize) return std::unexpected(bad("AES key must be 32 bytes"));
  if (iv.size() != kAesBlockSize) return std::unexpected(bad("AES-CBC IV must be 16 bytes"));
  // PKCS#7 adds 1 to 16 bytes, so a genuine ciphertext is whole blocks and never empty.
  if (!encrypt && (input.empty() || input.size() % kAesBlockSize != 0)) {
    return std::unexpected(bad("AES-CBC ciphertext length is not a positive multiple of 16"));
  }
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), ossl::aes256_cbc(), nullptr, key.data(), iv.data(), encrypt) != 1) {
    return std::unexpected(SignalError::internal("AES-CBC initialisation failed"));
  }
  Bytes out;
  if (!run(ctx.get(), input, out, true)) {
    // Earlier blocks may already be decrypted into `out` when the last one turns out to have bad
    // padding.
    secure_wipe(out);
    return std::unexpected(bad("AES-CBC padding is invalid"));
  }
  return out;
}

}  // namespace

Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext) { return cbc(key, iv, plaintext, 1); }

Result<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext) { return cbc(key, iv, ciphertext, 0); }

Result<Bytes> aes256_ctr(ByteView key, ByteView counter_block, ByteView data) {
  if (key.size() != kAesKeySize) return std::unexpected(bad("AES key must be 32 bytes"));
  if (counter_block.size() != kAesBlockSize) return std::unexpected(bad("AES-CTR counter must be 16 bytes"));
  Ctx ctx(EVP_CIPHER_CTX_new());
  // CTR only xors a keystream into the data, so the encrypt direction serves both ways and the
  // output is as long as the input.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), ossl::aes256_ctr(), nullptr, key.data(), counter_block.data(), 1) != 1) {
    return std::unexpected(SignalError::internal("AES-CTR initialisation failed"));
  }
  Bytes out;
  if (!run(ctx.get(), data, out, true)) return std::unexpected(SignalError::internal("AES-CTR failed"));
  return out;
}

Result<Bytes> aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView associated_data) {
  if (key.size() != kAesKeySize) return std::unexpected(bad("AES key must be 32 bytes"));
  if (nonce.size() != kGcmNonceSize) return std::unexpected(bad("AES-GCM nonce must be 12 bytes"));
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // A null output pointer tells OpenSSL that the bytes are associated data: covered by the tag but
  // not output. They must go in before the plaintext.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), ossl::aes256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!associated_data.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                                     static_cast<int>(associated_data.size())) != 1)) {
    return std::unexpected(SignalError::internal("AES-GCM initialisation failed"));
  }
  Bytes out;
  if (!run(ctx.get(), plaintext, out, true)) return std::unexpected(SignalError::internal("AES-GCM failed"));
  std::size_t n = out.size();
  out.resize(n + kGcmTagSize);
  // The tag exists only after the final step inside `run`. It goes behind the ciphertext, so 20
  // bytes of plaintext give 36.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, out.data() + n) != 1) {
    return std::unexpected(SignalError::internal("AES-GCM tag failed"));
  }
  return out;
}

Result<Bytes> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext_and_tag, ByteView associated_data) {
  if (key.size() != kAesKeySize) return std::unexpected(bad("AES key must be 32 bytes"));
  if (nonce.size() != kGcmNonceSize) return std::unexpected(bad("AES-GCM nonce must be 12 bytes"));
  if (ciphertext_and_tag.size() < kGcmTagSize) return std::unexpected(bad("AES-GCM ciphertext is too short"));
  // The length check above keeps this subtraction from wrapping; 36 bytes split into 20 of
  // ciphertext and 16 of tag.
  auto body = ciphertext_and_tag.first(ciphertext_and_tag.size() - kGcmTagSize);
  auto tag = ciphertext_and_tag.last(kGcmTagSize);
  Ctx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The expected tag must be set before the final step, which compares against it.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), ossl::aes256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!associated_data.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, associated_data.data(),
                                                     static_cast<int>(associated_data.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, const_cast<std::uint8_t*>(tag.data())) != 1) {
    return std::unexpected(SignalError::internal("AES-GCM initialisation failed"));
  }
  Bytes out;
  // The update step yields plaintext before the tag is checked, so on a mismatch it is wiped
  // rather than returned.
  if (!run(ctx.get(), body, out, true)) {
    secure_wipe(out);
    return std::unexpected(bad("AES-GCM authentication failed"));
  }
  return out;
}

}  // namespace platform::signal
