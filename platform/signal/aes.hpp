#pragma once
// AES-256 in CBC (PKCS#7 padding), CTR and GCM modes, over OpenSSL.

#include "platform/signal/bytes.hpp"
#include "platform/signal/error.hpp"

namespace platform::signal {

inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kAesBlockSize = 16;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;

Result<Bytes> aes256_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext);
// Fails with InvalidArgument on a bad key, IV, length or padding.
Result<Bytes> aes256_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext);

// CTR with a 16-byte big-endian counter block; encryption and decryption are the same.
Result<Bytes> aes256_ctr(ByteView key, ByteView counter_block, ByteView data);

// The result is the ciphertext followed by the 16-byte tag.
Result<Bytes> aes256_gcm_encrypt(ByteView key, ByteView nonce, ByteView plaintext, ByteView associated_data);
Result<Bytes> aes256_gcm_decrypt(ByteView key, ByteView nonce, ByteView ciphertext_and_tag, ByteView associated_data);

}  // namespace platform::signal
