#pragma once
// Curve25519 keys as the Signal Protocol serialises them, X25519 agreement and XEdDSA
// signatures (signatures made with the X25519 private key, checked with its public key).

#include <array>
#include <compare>

#include "platform/signal/bytes.hpp"
#include "platform/signal/error.hpp"

namespace platform::signal {

inline constexpr std::uint8_t kDjbKeyType = 0x05;
inline constexpr std::size_t kCurveKeySize = 32;
inline constexpr std::size_t kSerializedPublicKeySize = 33;
inline constexpr std::size_t kSignatureSize = 64;

using KeyBytes = std::array<std::uint8_t, kCurveKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

class PublicKey {
 public:
  // The type byte 5 followed by the 32 key bytes. Empty input: no key type; another first
  // byte: bad key type; fewer than 33 bytes: bad key length. Bytes after the 33rd are ignored.
  static Result<PublicKey> deserialize(ByteView serialized);
  static PublicKey from_bytes(const KeyBytes& key) { return PublicKey(key); }

  Bytes serialize() const;
  const KeyBytes& key_bytes() const { return key_; }

  // XEdDSA verification; false for any malformed signature or key.
  bool verify_signature(ByteView message, ByteView signature) const;

  // Constant-time equality; the ordering compares the key bytes (for use as a map key).
  bool operator==(const PublicKey& other) const;
  std::strong_ordering operator<=>(const PublicKey& other) const;

 private:
  explicit PublicKey(const KeyBytes& key) : key_(key) {}
  KeyBytes key_;
};

class PrivateKey {
 public:
  // Exactly 32 bytes (else bad key length); the scalar is clamped as X25519 requires.
  static Result<PrivateKey> deserialize(ByteView serialized);
  static PrivateKey generate();

  PrivateKey(const PrivateKey&) = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  ~PrivateKey();

  Bytes serialize() const;
  const KeyBytes& key_bytes() const { return key_; }
  PublicKey public_key() const;

  // X25519 with the peer's public key. Fails when the result is all zero (a low-order peer key).
  Result<KeyBytes> calculate_agreement(const PublicKey& their_key) const;

  // XEdDSA signature with 64 fresh random bytes.
  Signature calculate_signature(ByteView message) const;
  // The same with caller-given randomness (for known-answer tests).
  Signature calculate_signature(ByteView message, const std::array<std::uint8_t, 64>& random) const;

 private:
  explicit PrivateKey(const KeyBytes& key);
  KeyBytes key_;
};

struct KeyPair {
  PublicKey public_key;
  PrivateKey private_key;

  static KeyPair generate();
  static KeyPair from_private(const PrivateKey& private_key);
};

// Raw X25519 (RFC 7748): the scalar is clamped, the top bit of u ignored. Fails only when the
// result is all zero.
Result<KeyBytes> x25519(const KeyBytes& scalar, const KeyBytes& u);

}  // namespace platform::signal
