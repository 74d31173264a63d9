#pragma once
// Post-quantum (KEM) keys as the Signal Protocol serialises them: the key-type byte 0x08 and the
// Kyber-1024 encoding (1569 bytes public, 3169 bytes secret).

#include "platform/signal/kem_backend.hpp"

namespace platform::signal {

inline constexpr std::uint8_t kKyber1024KeyType = 0x08;
inline constexpr std::size_t kSerializedKemPublicKeySize = 1 + kKemPublicKeyRawSize;
inline constexpr std::size_t kSerializedKemSecretKeySize = 1 + kKemSecretKeyRawSize;

struct KemEncapsulation {
  Bytes ciphertext;  // the raw ciphertext, 1568 bytes
  Bytes shared_secret;
};

class KemPublicKey {
 public:
  // Empty: no key type; first byte not 0x08: bad KEM key type; not exactly 1569 bytes: bad KEM
  // key length.
  static Result<KemPublicKey> deserialize(ByteView serialized);
  Bytes serialize() const;
  ByteView key_bytes() const { return key_; }

  Result<KemEncapsulation> encapsulate(const KemBackend& kem = default_kem_backend()) const;

  bool operator==(const KemPublicKey& other) const;

 private:
  explicit KemPublicKey(Bytes raw) : key_(std::move(raw)) {}
  friend class KemKeyPair;
  Bytes key_;
};

class KemSecretKey {
 public:
  static Result<KemSecretKey> deserialize(ByteView serialized);
  KemSecretKey(const KemSecretKey&) = default;
  KemSecretKey& operator=(const KemSecretKey&) = default;
  KemSecretKey(KemSecretKey&&) = default;
  KemSecretKey& operator=(KemSecretKey&&) = default;
  ~KemSecretKey();

  Bytes serialize() const;
  ByteView key_bytes() const { return key_; }

  // The shared secret of `ciphertext` (raw, 1568 bytes).
  Result<Bytes> decapsulate(ByteView ciphertext, const KemBackend& kem = default_kem_backend()) const;

 private:
  explicit KemSecretKey(Bytes raw) : key_(std::move(raw)) {}
  friend class KemKeyPair;
  Bytes key_;
};

class KemKeyPair {
 public:
  static Result<KemKeyPair> generate(const KemBackend& kem = default_kem_backend());
  KemKeyPair(KemPublicKey public_key, KemSecretKey secret_key)
      : public_key_(std::move(public_key)), secret_key_(std::move(secret_key)) {}

  const KemPublicKey& public_key() const { return public_key_; }
  const KemSecretKey& secret_key() const { return secret_key_; }

 private:
  KemPublicKey public_key_;
  KemSecretKey secret_key_;
};

}  // namespace platform::signal
