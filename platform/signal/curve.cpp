#include "platform/signal/curve.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <memory>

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

// Arithmetic modulo p = 2^255 - 19 on five 51-bit limbs, for the public Montgomery-to-Edwards
// map below (no secret passes through it, so nothing here needs to run in constant time).
struct Fe {
  std::uint64_t v[5];
};

constexpr std::uint64_t kLimbMask = (std::uint64_t{1} << 51) - 1;

Fe fe_from_bytes(const KeyBytes& b) {
  std::uint64_t w[4];
  for (int i = 0; i < 4; ++i) {
    w[i] = 0;
    for (int k = 7; k >= 0; --k) w[i] = (w[i] << 8) | b[8 * i + k];
  }
  return Fe{{w[0] & kLimbMask, ((w[0] >> 51) | (w[1] << 13)) & kLimbMask, ((w[1] >> 38) | (w[2] << 26)) & kLimbMask,
             ((w[2] >> 25) | (w[3] << 39)) & kLimbMask, (w[3] >> 12) & kLimbMask}};
}

Fe fe_carry(Fe f) {
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      f.v[i + 1] += f.v[i] >> 51;
      f.v[i] &= kLimbMask;
    }
    f.v[0] += 19 * (f.v[4] >> 51);
    f.v[4] &= kLimbMask;
  }
  return f;
}

Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return fe_carry(r);
}

// a - b, with 2p added so that no limb goes below zero (limbs of a and b are below 2^52).
Fe fe_sub(const Fe& a, const Fe& b) {
  constexpr std::uint64_t two_p0 = 2 * (kLimbMask - 18), two_pi = 2 * kLimbMask;
  Fe r;
  r.v[0] = a.v[0] + two_p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + two_pi - b.v[i];
  return fe_carry(r);
}

Fe fe_reduce_wide(unsigned __int128 t[5]);

Fe fe_mul(const Fe& a, const Fe& b) {
  using u128 = unsigned __int128;
  const std::uint64_t b19[5] = {0, 19 * b.v[1], 19 * b.v[2], 19 * b.v[3], 19 * b.v[4]};
  u128 t[5];
  t[0] = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b19[4] + (u128)a.v[2] * b19[3] + (u128)a.v[3] * b19[2] +
         (u128)a.v[4] * b19[1];
  t[1] = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b19[4] + (u128)a.v[3] * b19[3] +
         (u128)a.v[4] * b19[2];
  t[2] = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] + (u128)a.v[3] * b19[4] +
         (u128)a.v[4] * b19[3];
  t[3] = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] + (u128)a.v[3] * b.v[0] +
         (u128)a.v[4] * b19[4];
  t[4] = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] + (u128)a.v[3] * b.v[1] +
         (u128)a.v[4] * b.v[0];
  return fe_reduce_wide(t);
}

// The five wide sums of a product, carried once: every limb below 2^51 but the second, which
// stays below 2^52 (a fine input to another product; fe_to_bytes carries fully).
Fe fe_reduce_wide(unsigned __int128 t[5]) {
  Fe r;
  unsigned __int128 carry = 0;
  for (int i = 0; i < 5; ++i) {
    t[i] += carry;
    r.v[i] = static_cast<std::uint64_t>(t[i]) & kLimbMask;
    carry = t[i] >> 51;
  }
  r.v[0] += 19 * static_cast<std::uint64_t>(carry);
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kLimbMask;
  return r;
}

// a * a with the products that repeat counted once.
Fe fe_square(const Fe& a) {
  using u128 = unsigned __int128;
  const std::uint64_t* x = a.v;
  const std::uint64_t d0 = 2 * x[0], d1 = 2 * x[1], d2 = 2 * x[2];
  const std::uint64_t x3_19 = 19 * x[3], x4_19 = 19 * x[4];
  u128 t[5];
  t[0] = (u128)x[0] * x[0] + (u128)d1 * x4_19 + (u128)d2 * x3_19;
  t[1] = (u128)d0 * x[1] + (u128)d2 * x4_19 + (u128)x[3] * x3_19;
  t[2] = (u128)d0 * x[2] + (u128)x[1] * x[1] + (u128)(2 * x[3]) * x4_19;
  t[3] = (u128)d0 * x[3] + (u128)d1 * x[2] + (u128)x[4] * x4_19;
  t[4] = (u128)d0 * x[4] + (u128)d1 * x[3] + (u128)x[2] * x[2];
  return fe_reduce_wide(t);
}

Fe fe_square_times(Fe a, int times) {
  while (times-- > 0) a = fe_square(a);
  return a;
}

// a^(p - 2), the inverse of a non-zero a.
Fe fe_invert(const Fe& z) {
  const Fe z2 = fe_square(z);
  const Fe z9 = fe_mul(fe_square_times(z2, 2), z);
  const Fe z11 = fe_mul(z9, z2);
  const Fe z_5_0 = fe_mul(fe_square(z11), z9);
  const Fe z_10_0 = fe_mul(fe_square_times(z_5_0, 5), z_5_0);
  const Fe z_20_0 = fe_mul(fe_square_times(z_10_0, 10), z_10_0);
  const Fe z_40_0 = fe_mul(fe_square_times(z_20_0, 20), z_20_0);
  const Fe z_50_0 = fe_mul(fe_square_times(z_40_0, 10), z_10_0);
  const Fe z_100_0 = fe_mul(fe_square_times(z_50_0, 50), z_50_0);
  const Fe z_200_0 = fe_mul(fe_square_times(z_100_0, 100), z_100_0);
  const Fe z_250_0 = fe_mul(fe_square_times(z_200_0, 50), z_50_0);
  return fe_mul(fe_square_times(z_250_0, 5), z11);
}

// The canonical little-endian bytes of f.
KeyBytes fe_to_bytes(Fe f) {
  f = fe_carry(f);  // now below 2^255, each limb below 2^51
  // Add 19, then 2^255 - 19: the carry out of bit 255 drops exactly when f was at least p.
  f.v[0] += 19;
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kLimbMask;
  }
  f.v[0] += 19 * (f.v[4] >> 51);
  f.v[4] &= kLimbMask;
  f.v[0] += (std::uint64_t{1} << 51) - 19;
  for (int i = 1; i < 5; ++i) f.v[i] += (std::uint64_t{1} << 51) - 1;
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kLimbMask;
  }
  f.v[4] &= kLimbMask;
  const std::uint64_t w[4] = {f.v[0] | (f.v[1] << 51), (f.v[1] >> 13) | (f.v[2] << 38), (f.v[2] >> 26) | (f.v[3] << 25),
                              (f.v[3] >> 39) | (f.v[4] << 12)};
  KeyBytes out;
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 8; ++k) out[8 * i + k] = static_cast<std::uint8_t>(w[i] >> (8 * k));
  }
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

// The Edwards y of the Montgomery u (y = (u - 1) / (u + 1) mod p), little-endian, for public
// values only. Fails when u is not canonical or u + 1 has no inverse.
bool montgomery_to_edwards_y(const KeyBytes& u_le, KeyBytes& y_le) {
  if (!is_canonical_field_element(u_le)) return false;
  const Fe u = fe_from_bytes(u_le);
  const Fe one{{1, 0, 0, 0, 0}};
  const Fe den = fe_add(u, one);
  const KeyBytes den_bytes = fe_to_bytes(den);
  if (std::all_of(den_bytes.begin(), den_bytes.end(), [](std::uint8_t b) { return b == 0; })) return false;
  y_le = fe_to_bytes(fe_mul(fe_sub(u, one), fe_invert(den)));
  return true;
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
  KeyBytes edwards;
  if (!montgomery_to_edwards_y(key_, edwards)) return false;
  edwards[31] &= 0x7f;
  edwards[31] |= signature[63] & 0x80;
  Signature sig;
  std::memcpy(sig.data(), signature.data(), kSignatureSize);
  sig[63] &= 0x7f;
  return crypto_sign_ed25519_verify_detached(sig.data(), message.data(), message.size(), edwards.data()) == 0;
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
