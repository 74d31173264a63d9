#pragma once
// AES-256-GCM-SIV (RFC 8452): nonce-misuse-resistant authenticated encryption. OpenSSL 3.0 has
// no implementation, so this one builds it from AES-256 blocks and a POLYVAL of our own.

#include <array>

#include "platform/signal/bytes.hpp"
#include "platform/signal/error.hpp"

namespace platform::signal {

class Aes256GcmSiv {
 public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  // Fails with InvalidArgument unless the key has 32 bytes.
  static Result<Aes256GcmSiv> create(ByteView key);

  Aes256GcmSiv(const Aes256GcmSiv&) = default;
  Aes256GcmSiv& operator=(const Aes256GcmSiv&) = default;
  ~Aes256GcmSiv();

  // Returns the ciphertext followed by the 16-byte tag.
  Result<Bytes> encrypt(ByteView plaintext, ByteView nonce, ByteView associated_data) const;
  // Fails with InvalidArgument when the input is shorter than a tag or does not authenticate.
  Result<Bytes> decrypt(ByteView ciphertext_and_tag, ByteView nonce, ByteView associated_data) const;

 private:
  explicit Aes256GcmSiv(ByteView key);
  std::array<std::uint8_t, kKeySize> key_{};
};

}  // namespace platform::signal
