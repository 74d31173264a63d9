#pragma once
// Kyber-1024, the key-encapsulation mechanism behind the Signal Protocol's post-quantum pre-keys
// (KEM key type 0x08). This is the round-3 Kyber construction: encapsulation hashes its random
// message before use, and the shared secret is SHAKE256 of the pre-key and the ciphertext's hash.
// (FIPS 203 ML-KEM-1024 shares the keys and ciphertexts but derives a different secret.)
//
// The encodings here are the raw ones, without the key-type byte the protocol prefixes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace platform::signal::kem {

inline constexpr std::size_t public_key_size = 1568;
inline constexpr std::size_t secret_key_size = 3168;
inline constexpr std::size_t ciphertext_size = 1568;
inline constexpr std::size_t shared_secret_size = 32;
// Deterministic key generation takes d || z: the key-generation seed, then the rejection secret.
inline constexpr std::size_t key_seed_size = 64;
inline constexpr std::size_t encapsulation_randomness_size = 32;

enum class KemError {
  invalid_public_key_length,
  invalid_secret_key_length,
  invalid_ciphertext_length,
  randomness_unavailable,
  backend_failure,
};

// The fixed display text of an error.
std::string_view error_text(KemError error);

using Ciphertext = std::array<std::uint8_t, ciphertext_size>;
using SharedSecret = std::array<std::uint8_t, shared_secret_size>;

class PublicKey {
 public:
  // Any 1568 bytes are a key, as the algorithm defines: encoded coefficients of 12 bits act
  // modulo q, so no other check is made.
  static std::expected<PublicKey, KemError> from_bytes(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t, public_key_size> bytes() const { return bytes_; }

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  PublicKey() = default;
  friend struct KeyAccess;
  std::array<std::uint8_t, public_key_size> bytes_{};
};

// The secret key: the encoded secret vector, the public key, its SHA3-256 hash and the 32-byte
// secret used for implicit rejection. Wiped when destroyed.
class SecretKey {
 public:
  static std::expected<SecretKey, KemError> from_bytes(std::span<const std::uint8_t> bytes);

  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  std::span<const std::uint8_t, secret_key_size> bytes() const { return bytes_; }
  // The public key the secret key embeds.
  PublicKey public_key() const;

 private:
  SecretKey() = default;
  friend struct KeyAccess;
  std::array<std::uint8_t, secret_key_size> bytes_{};
};

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};

struct Encapsulation {
  Ciphertext ciphertext;
  SharedSecret shared_secret;
};

// A fresh key pair from the system's random generator.
std::expected<KeyPair, KemError> generate_key_pair();
// The key pair determined by a 64-byte seed (tests and known answers).
std::expected<KeyPair, KemError> key_pair_from_seed(std::span<const std::uint8_t, key_seed_size> seed);

// A ciphertext for `public_key` and the secret it carries, with fresh randomness.
std::expected<Encapsulation, KemError> encapsulate(const PublicKey& public_key);
// The same with the caller's 32 random bytes (tests and known answers).
std::expected<Encapsulation, KemError> encapsulate_with_randomness(
    const PublicKey& public_key, std::span<const std::uint8_t, encapsulation_randomness_size> randomness);

// The shared secret of a ciphertext. A ciphertext that was not made for this key (tampered or
// forged) yields a pseudo-random secret derived from the key's rejection secret instead of an
// error, so that the caller's later authentication fails the same way in both cases; only a
// wrong length is an error.
std::expected<SharedSecret, KemError> decapsulate(const SecretKey& secret_key,
                                                  std::span<const std::uint8_t> ciphertext);

}  // namespace platform::signal::kem
