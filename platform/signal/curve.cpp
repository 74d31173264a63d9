#include "platform/signal/curve.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/signal/ed25519_verify.hpp"
#include "platform/signal/hash.hpp"
#include "platform/signal/random.hpp"

namespace platform::signal {

namespace {

void clamp(KeyBytes& k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

// Reduces a 32-byte little-endian number modulo the group order q.
std::array<std::uint8_t, 32> reduce32(const KeyBytes& k) {
  std::uint8_t wide[64] = {};
  std::memcpy(wide, k.data(), 32);
  std::array<std::uint8_t, 32> out{};
  crypto_core_ed25519_scalar_reduce(out.data(), wide);
  sodium_memzero(wide, sizeof wide);
  return out;
}

std::array<std::uint8_t, 32> reduce64(const std::array<std::uint8_t, 64>& wide) {
  std::array<std::uint8_t, 32> out{};
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  return out;
}

// Whether the little-endian u is below p.
bool is_canonical_field_element(const KeyBytes& u) {
  if (u[31] & 0x80) return false;
  if (u[31] != 0x7f) return true;
  for (int i = 30; i >= 1; --i) {
    if (u[i] != 0xff) return true;
  }
  return u[0] < 0xed;
}

// The decoded Edwards forms of the last few keys that verification accepted on this thread, with
// the sign of x each was used with. Verification meets the same keys again and again (the trust
// root and the server key of sender certificates, a contact's identity key), and making the
// form (an inverse square root and seven point additions) costs about an eighth of a
// verification. Keys are public, so the cache holds nothing secret.
class EdwardsKeyCache {
 public:
  const Ed25519PublicKey* lookup(const KeyBytes& u, std::uint8_t sign) const {
    for (std::size_t i = 0; i < filled_; ++i) {
      if (entries_[i].sign == sign && entries_[i].u == u) return &entries_[i].key;
    }
    return nullptr;
  }
  const Ed25519PublicKey* remember(const KeyBytes& u, std::uint8_t sign, const Ed25519PublicKey& key) {
    Entry& entry = entries_[next_];
    entry = {u, sign, key};
    next_ = (next_ + 1) % kEntries;
    filled_ = std::min(filled_ + 1, kEntries);
    return &entry.key;
  }

 private:
  static constexpr std::size_t kEntries = 4;
  struct Entry {
    KeyBytes u;
    std::uint8_t sign;
    Ed25519PublicKey key;
  };
  std::array<Entry, kEntries> entries_{};
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
};

// The Edwards form of the Montgomery key u with the sign of x given, or nothing when u has
// none or verification refuses it.
const Ed25519PublicKey* cached_edwards_key(const KeyBytes& u, std::uint8_t sign) {
  thread_local EdwardsKeyCache cache;
  if (const Ed25519PublicKey* key = cache.lookup(u, sign)) return key;
  if (!is_canonical_field_element(u)) return nullptr;
  const std::optional<Ed25519PublicKey> key = Ed25519PublicKey::from_montgomery(u, sign != 0);
  if (!key) return nullptr;
  return cache.remember(u, sign, *key);
}

}  // namespace

// ---- PublicKey

Result<PublicKey> PublicKey::deserialize(ByteView serialized) {
  if (serialized.empty()) return std::unexpected(SignalError::no_key_type());
  if (serialized[0] != kDjbKeyType) return std::unexpected(SignalError::bad_key_type(serialized[0]));
  if (serialized.size() < kSerializedPublicKeySize) {
    return std::unexpected(SignalError::bad_key_length(serialized[0], serialized.size()));
  }
  KeyBytes key;
  std::memcpy(key.data(), serialized.data() + 1, kCurveKeySize);
  return PublicKey(key);
}

Bytes PublicKey::serialize() const {
  Bytes out;
  out.reserve(kSerializedPublicKeySize);
  out.push_back(kDjbKeyType);
  out.insert(out.end(), key_.begin(), key_.end());
  return out;
}

bool PublicKey::operator==(const PublicKey& other) const { return constant_time_equal(key_, other.key_); }

std::strong_ordering PublicKey::operator<=>(const PublicKey& other) const { return key_ <=> other.key_; }

bool PublicKey::verify_signature(ByteView message, ByteView signature) const {
  if (signature.size() != kSignatureSize) return false;
  ensure_sodium();
  // The Edwards form of our Montgomery key; the sign bit of its x travels in the signature's
  // top bit (XEdDSA signatures always make it 0).
  const Ed25519PublicKey* edwards = cached_edwards_key(key_, signature[63] & 0x80);
  if (edwards == nullptr) return false;
  Signature sig;
  std::memcpy(sig.data(), signature.data(), kSignatureSize);
  sig[63] &= 0x7f;
  return edwards->verify(sig, message);
}

// ---- PrivateKey

PrivateKey::PrivateKey(const KeyBytes& key) : key_(key) { clamp(key_); }
PrivateKey::~PrivateKey() { secure_wipe(key_); }

Result<PrivateKey> PrivateKey::deserialize(ByteView serialized) {
  if (serialized.size() != kCurveKeySize) {
    return std::unexpected(SignalError::bad_key_length(kDjbKeyType, serialized.size()));
  }
  KeyBytes key;
  std::memcpy(key.data(), serialized.data(), kCurveKeySize);
  PrivateKey result(key);
  secure_wipe(key);
  return result;
}

PrivateKey PrivateKey::generate() {
  KeyBytes key;
  random_fill(key);
  PrivateKey result(key);
  secure_wipe(key);
  return result;
}

Bytes PrivateKey::serialize() const { return Bytes(key_.begin(), key_.end()); }

PublicKey PrivateKey::public_key() const {
  ensure_sodium();
  KeyBytes pub;
  crypto_scalarmult_curve25519_base(pub.data(), key_.data());
  return PublicKey::from_bytes(pub);
}

Result<KeyBytes> PrivateKey::calculate_agreement(const PublicKey& their_key) const {
  return x25519(key_, their_key.key_bytes());
}

Signature PrivateKey::calculate_signature(ByteView message) const {
  std::array<std::uint8_t, 64> random;
  random_fill(random);
  Signature sig = calculate_signature(message, random);
  secure_wipe(random);
  return sig;
}

Signature PrivateKey::calculate_signature(ByteView message, const std::array<std::uint8_t, 64>& random) const {
  ensure_sodium();
  // XEdDSA: the Edwards key pair (A, a) of our scalar k, with A's sign bit forced to 0 by
  // negating a when needed.
  KeyBytes k = key_;
  std::array<std::uint8_t, 32> edwards{};
  crypto_scalarmult_ed25519_base_noclamp(edwards.data(), k.data());
  bool negative = (edwards[31] & 0x80) != 0;
  std::array<std::uint8_t, 32> a = reduce32(k);
  if (negative) {
    std::array<std::uint8_t, 32> neg{};
    crypto_core_ed25519_scalar_negate(neg.data(), a.data());
    a = neg;
    secure_wipe(neg);
  }
  edwards[31] &= 0x7f;

  // r = hash_1(a || M || Z) mod q, where hash_1 prefixes 0xFE followed by 31 bytes 0xFF.
  std::array<std::uint8_t, 32> prefix;
  prefix.fill(0xff);
  prefix[0] = 0xfe;
  auto r = reduce64(sha512({prefix, a, message, random}));
  Signature sig{};
  crypto_scalarmult_ed25519_base_noclamp(sig.data(), r.data());  // R = rB
  // h = SHA-512(R || A || M) mod q;  s = r + h a mod q
  auto h = reduce64(sha512({ByteView(sig.data(), 32), edwards, message}));
  std::array<std::uint8_t, 32> ha{};
  crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
  crypto_core_ed25519_scalar_add(sig.data() + 32, r.data(), ha.data());
  secure_wipe(k);
  secure_wipe(a);
  secure_wipe(r);
  secure_wipe(ha);
  return sig;
}

// ---- KeyPair

KeyPair KeyPair::generate() { return from_private(PrivateKey::generate()); }

KeyPair KeyPair::from_private(const PrivateKey& private_key) { return KeyPair{private_key.public_key(), private_key}; }

Result<KeyBytes> x25519(const KeyBytes& scalar, const KeyBytes& u) {
  ensure_sodium();
  KeyBytes out;
  if (crypto_scalarmult_curve25519(out.data(), scalar.data(), u.data()) != 0) {
    return std::unexpected(SignalError::invalid_argument("key agreement with a low-order public key"));
  }
  return out;
}

}  // namespace platform::signal
