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

// Checks the tag (in constant time, before any decryption) and turns the ciphertext back into the
// plaintext. On MacError the buffer is unchanged.
std::expected<void, AttachmentCipherError> attachment_decrypt_in_place(const AttachmentKey& key,
                                                                      std::vector<std::uint8_t>& buffer);

// SHA-256 of bytes (the digest an attachment pointer carries).
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);

// Checks a blob against the 32-byte digest of its pointer, in constant time.
bool attachment_digest_matches(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> digest);

}  // namespace brenik
