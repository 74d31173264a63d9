/*
 * Turns the public-key encryption in pke into a key encapsulation mechanism, following the
 * Fujisaki-Okamoto pattern of round-3 Kyber. Both sides hash the message with the public key's
 * hash to get a pre-key and coins; the sender encrypts with those coins, and the receiver
 * decrypts, encrypts again and compares. The shared secret is then derived from the pre-key and
 * the ciphertext together. Wrong lengths, failing randomness and hash failures come back as error
 * values, whereas a ciphertext of the right length that does not match yields an unrelated secret.
 */
#include "platform/signal/kem/kem.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>

#include "platform/signal/kem/pke.hpp"
#include "platform/signal/kem/sha3.hpp"

namespace platform::signal::kem {

static_assert(pke::public_key_size == public_key_size);
static_assert(pke::ciphertext_size == ciphertext_size);
// The four parts fill a secret key exactly: 1536 bytes for decryption, 1568 of public key, 32 of
// its hash and 32 of rejection secret make 3168.
static_assert(pke::secret_key_size + pke::public_key_size + 32 + 32 == secret_key_size);

// Builds keys from bytes already checked or produced here.
struct KeyAccess {
  static PublicKey public_key(std::span<const std::uint8_t, public_key_size> bytes) {
    PublicKey key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    return key;
  }
  static SecretKey secret_key(std::span<const std::uint8_t, secret_key_size> bytes) {
    SecretKey key;
    std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
    return key;
  }
};

namespace {

// Offsets inside the secret key encoding.
constexpr std::size_t embedded_public_key_offset = pke::secret_key_size;
// This comes to 1536 + 1568 = 3104, which puts the rejection secret at 3136 and its end at 3168,
// the end of the encoding.
constexpr std::size_t public_key_hash_offset = embedded_public_key_offset + public_key_size;
constexpr std::size_t rejection_secret_offset = public_key_hash_offset + 32;

// A byte buffer wiped when it goes out of scope.
template <std::size_t N>
struct SecretBytes {
  std::array<std::uint8_t, N> bytes{};
  // A plain memset on a dying object may be optimised away; OPENSSL_cleanse is not.
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  auto first32() { return std::span(bytes).template first<32>(); }
  auto last32() { return std::span(bytes).template last<32>(); }
};

// A failure of the hash backend as the KEM reports it.
std::unexpected<KemError> backend_failed() { return std::unexpected(KemError::backend_failure); }

// RAND_bytes returns 1 only on success, so any other value has to count as failure.
bool fill_random(std::span<std::uint8_t> out) { return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1; }

// The shared secret: SHAKE256(pre-key || SHA3-256(ciphertext)), 32 bytes.
std::expected<SharedSecret, KemError> derive_shared_secret(std::span<const std::uint8_t, 32> pre_key,
                                                           std::span<const std::uint8_t, ciphertext_size> ciphertext) {
  std::array<std::uint8_t, 32> ciphertext_hash;
  if (!sha3_256({ciphertext}, ciphertext_hash)) return backend_failed();
  SharedSecret secret;
  if (!shake256({pre_key, ciphertext_hash}, secret)) return backend_failed();
  return secret;
}

// All ones when the two byte strings are equal, else zero; the time taken does not depend on
// where they differ.
std::uint8_t equal_mask(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint32_t difference = 0;
  // The loop runs over the length of a, so b must be as long. It has no early exit, and collects
  // differing bits from every position.
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  // difference is at most 255, so only 0 wraps on the subtraction: 0 becomes 0xFFFFFFFF and shifts
  // down to 1, while 1 becomes 0 and 255 becomes 254, both shifting to 0. Negating the 1 then
  // gives 0xFF after the cast.
  std::uint32_t is_zero = (difference - 1) >> 31;  // 1 exactly when difference == 0
  return static_cast<std::uint8_t>(0u - is_zero);
}

}  // namespace

std::string_view error_text(KemError error) {
  switch (error) {
    case KemError::invalid_public_key_length: return "invalid KEM public key length: expected 1568 bytes";
    case KemError::invalid_secret_key_length: return "invalid KEM secret key length: expected 3168 bytes";
    case KemError::invalid_ciphertext_length: return "invalid KEM ciphertext length: expected 1568 bytes";
    case KemError::randomness_unavailable: return "the system random number generator failed";
    case KemError::backend_failure: return "the hash function backend failed";
  }
  // Reached only by a value that no case names; leaving out a default lets the compiler warn about
  // an unhandled enumerator.
  return "unknown KEM error";
}

std::expected<PublicKey, KemError> PublicKey::from_bytes(std::span<const std::uint8_t> bytes) {
  // This has to precede the fixed-size first below, which is undefined on a span shorter than it
  // asks for.
  if (bytes.size() != public_key_size) return std::unexpected(KemError::invalid_public_key_length);
  return KeyAccess::public_key(bytes.first<public_key_size>());
}

std::expected<SecretKey, KemError> SecretKey::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != secret_key_size) return std::unexpected(KemError::invalid_secret_key_length);
  return KeyAccess::secret_key(bytes.first<secret_key_size>());
}

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

PublicKey SecretKey::public_key() const {
  return KeyAccess::public_key(bytes().subspan<embedded_public_key_offset, public_key_size>());
}

std::expected<KeyPair, KemError> key_pair_from_seed(std::span<const std::uint8_t, key_seed_size> seed) {
  // (rho, sigma) = SHA3-512(d); the round-3 construction adds no domain separator here.
  SecretBytes<64> rho_sigma;
  if (!sha3_512({seed.first<32>()}, rho_sigma.bytes)) return backend_failed();

  // The parts are written straight into their final places in this buffer, which is wiped on every
  // return, early failures included.
  SecretBytes<secret_key_size> secret;
  auto out = std::span(secret.bytes);
  auto public_key = out.subspan<embedded_public_key_offset, public_key_size>();
  if (!pke::generate(rho_sigma.first32(), rho_sigma.last32(), public_key, out.first<pke::secret_key_size>())) {
    return backend_failed();
  }
  // This needs the public key that generate has just written. Keeping the hash in the secret key
  // spares decapsulate from hashing 1568 bytes on each call.
  if (!sha3_256({public_key}, out.subspan<public_key_hash_offset, 32>())) return backend_failed();
  // The second half of the seed goes in unhashed, to stand in for the pre-key when decapsulation
  // finds a mismatch.
  auto z = seed.last<32>();
  std::copy(z.begin(), z.end(), out.begin() + rejection_secret_offset);
  return KeyPair{KeyAccess::public_key(public_key), KeyAccess::secret_key(out)};
}

std::expected<KeyPair, KemError> generate_key_pair() {
  SecretBytes<key_seed_size> seed;
  if (!fill_random(seed.bytes)) return std::unexpected(KemError::randomness_unavailable);
  return key_pair_from_seed(seed.bytes);
}

std::expected<Encapsulation, KemError> encapsulate_with_randomness(
    const PublicKey& public_key, std::span<const std::uint8_t, encapsulation_randomness_size> randomness) {
  // The random message is hashed first so that raw generator output never enters the ciphertext.
  SecretBytes<32> message;
  if (!sha3_256({randomness}, message.bytes)) return backend_failed();
  std::array<std::uint8_t, 32> public_key_hash;
  if (!sha3_256({public_key.bytes()}, public_key_hash)) return backend_failed();
  // (pre-key, coins) = SHA3-512(m || H(pk))
  SecretBytes<64> pre_key_coins;
  // With the public key's hash in the input, the same message gives different pre-keys and coins
  // for different recipients.
  if (!sha3_512({message.bytes, public_key_hash}, pre_key_coins.bytes)) return backend_failed();

  Encapsulation result;
  // The coins come from the message rather than from fresh randomness, so the receiver can repeat
  // this encryption byte for byte.
  if (!pke::encrypt(public_key.bytes(), message.bytes, pre_key_coins.last32(), result.ciphertext)) {
    return backend_failed();
  }
  auto secret = derive_shared_secret(pre_key_coins.first32(), result.ciphertext);
  if (!secret) return std::unexpected(secret.error());
  result.shared_secret = *secret;
  return result;
}

std::expected<Encapsulation, KemError> encapsulate(const PublicKey& public_key) {
  SecretBytes<encapsulation_randomness_size> randomness;
  if (!fill_random(randomness.bytes)) return std::unexpected(KemError::randomness_unavailable);
  return encapsulate_with_randomness(public_key, randomness.bytes);
}

std::expected<SharedSecret, KemError> decapsulate(const SecretKey& secret_key,
                                                  std::span<const std::uint8_t> ciphertext_bytes) {
  if (ciphertext_bytes.size() != ciphertext_size) return std::unexpected(KemError::invalid_ciphertext_length);
  const auto ciphertext = ciphertext_bytes.first<ciphertext_size>();
  const auto key = secret_key.bytes();
  const auto public_key = key.subspan<embedded_public_key_offset, public_key_size>();
  const auto public_key_hash = key.subspan<public_key_hash_offset, 32>();
  const auto rejection_secret = key.subspan<rejection_secret_offset, 32>();

  SecretBytes<32> message;
  // Nothing is decided here: whether the message belongs to the ciphertext shows only after
  // re-encryption.
  pke::decrypt(key.first<pke::secret_key_size>(), ciphertext, message.bytes);
  SecretBytes<64> pre_key_coins;
  // The stored hash must equal the one encapsulation computes from the public key, or the pre-key
  // and coins would differ from the sender's.
  if (!sha3_512({message.bytes, public_key_hash}, pre_key_coins.bytes)) return backend_failed();
  Ciphertext reencrypted;
  if (!pke::encrypt(public_key, message.bytes, pre_key_coins.last32(), reencrypted)) return backend_failed();

  // Implicit rejection: the pre-key is replaced by the rejection secret, without a branch, when
  // the ciphertext does not re-encrypt to itself.
  const std::uint8_t keep = equal_mask(ciphertext, reencrypted);
  SecretBytes<32> pre_key;
  for (std::size_t i = 0; i < 32; ++i) {
    // With keep at 0xFF the pre-key byte passes and the other term is zero; at 0x00 it is the
    // reverse. ~keep is computed as an int, so the cast trims it back to eight bits.
    pre_key.bytes[i] = static_cast<std::uint8_t>((pre_key_coins.bytes[i] & keep) |
                                                 (rejection_secret[i] & static_cast<std::uint8_t>(~keep)));
  }
  // A mismatch takes this same path, so the caller gets a secret and no error. The same bad
  // ciphertext gives the same secret each time, since the rejection secret is fixed in the key.
  return derive_shared_secret(pre_key.bytes, ciphertext);
}

}  // namespace platform::signal::kem
