#pragma once
// The attachment ciphertext of the Signal CDNs: IV (16 bytes), AES-256-CBC with PKCS#7 padding,
// then an HMAC-SHA256 tag (32 bytes) over IV and ciphertext. Key material: 64 bytes, the AES key
// then the HMAC key. Both operations work inside the caller's buffer.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "service/config/error.hpp"

namespace brenik {

using AttachmentKey = std::array<std::uint8_t, 64>;
using AttachmentIv = std::array<std::uint8_t, 16>;

// Turns the plaintext in `buffer` into its attachment ciphertext. Cannot fail.
void attachment_encrypt_in_place(const AttachmentIv& iv, const AttachmentKey& key, std::vector<std::uint8_t>& buffer);

// The length of the ciphertext of `plaintext_length` bytes: IV, the padded blocks and the tag.
std::uint64_t attachment_ciphertext_length(std::uint64_t plaintext_length);

// The same ciphertext made piece by piece, for contents that never sit whole in memory: the IV
// comes out first, then the blocks as the plaintext arrives, then the last (padded) block and the
// tag from finish(). Its output equals attachment_encrypt_in_place's over the same plaintext.
class AttachmentEncryptor {
 public:
  AttachmentEncryptor(const AttachmentIv& iv, const AttachmentKey& key);
  ~AttachmentEncryptor();  // wipes the keys and the chaining state
  AttachmentEncryptor(const AttachmentEncryptor&) = delete;
  AttachmentEncryptor& operator=(const AttachmentEncryptor&) = delete;

  // Appends to `out` the ciphertext that `plaintext` completes; at most plaintext.size() + 31 bytes.
  void update(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
  // Appends the last block and the tag (48 bytes, plus the IV when nothing came out yet); the
  // encryptor is spent afterwards and further calls add nothing.
  void finish(std::vector<std::uint8_t>& out);

 private:
  struct State;
  State* state_;
};

// Checks the tag (in constant time, before any decryption) and turns the ciphertext back into the
// plaintext. On MacError the buffer is unchanged.
std::expected<void, AttachmentCipherError> attachment_decrypt_in_place(const AttachmentKey& key,
                                                                       std::vector<std::uint8_t>& buffer);

// SHA-256 of bytes (the digest an attachment pointer carries).
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// Checks a blob against the 32-byte digest of its pointer, in constant time.
bool attachment_digest_matches(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> digest);

}  // namespace brenik
