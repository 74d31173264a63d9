/*
 * Wraps libsodium's ristretto255 scalars and points, and adds the inverse of the map from field
 * elements to points. That inverse lets 16 bytes be hidden in a point and read back:
 * lizard_encode() maps a field element holding the data and hash bits, and lizard_decode()
 * computes the up to eight field elements that map to the point and keeps the one whose hash bits
 * fit. Decoding and the functions that build points from bytes make sure libsodium is initialised
 * first.
 */
#include "platform/signal/zkgroup/ristretto.hpp"

#include <sodium.h>

#include <cstring>

#include "platform/signal/hash.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/zkgroup/edwards.hpp"
#include "platform/signal/field25519.hpp"

namespace platform::signal::zkgroup {

// Little-endian: 258 is stored as 2, 1 and then zeros.
Scalar Scalar::from_u64(std::uint64_t value) {
  Scalar s;
  for (int i = 0; i < 8; ++i) s.b_[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return s;
}

Result<Scalar> Scalar::from_canonical(ByteView bytes) {
  if (bytes.size() != 32) return std::unexpected(SignalError::invalid_argument("scalar has the wrong length"));
  // The group order, little-endian; canonical values compare below it.
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Compares from the most significant byte down, and the first difference decides. A value equal
  // to the order reaches i == 0 without one and is refused, while the order minus one, with 0xec
  // as its lowest byte, passes.
  for (int i = 31; i >= 0; --i) {
    if (bytes[i] < kOrder[i]) break;
    if (bytes[i] > kOrder[i] || i == 0)
      return std::unexpected(SignalError::invalid_argument("scalar is not canonical"));
  }
  Scalar s;
  std::memcpy(s.b_.data(), bytes.data(), 32);
  return s;
}

// Reads exactly 64 bytes without checking the size, so the caller must supply them.
Scalar Scalar::from_wide(ByteView bytes64) {
  ensure_sodium();
  Scalar s;
  crypto_core_ristretto255_scalar_reduce(s.b_.data(), bytes64.data());
  return s;
}

Scalar operator+(const Scalar& a, const Scalar& b) {
  Scalar r;
  crypto_core_ristretto255_scalar_add(r.b_.data(), a.b_.data(), b.b_.data());
  return r;
}
Scalar operator-(const Scalar& a, const Scalar& b) {
  Scalar r;
  crypto_core_ristretto255_scalar_sub(r.b_.data(), a.b_.data(), b.b_.data());
  return r;
}
Scalar operator*(const Scalar& a, const Scalar& b) {
  Scalar r;
  crypto_core_ristretto255_scalar_mul(r.b_.data(), a.b_.data(), b.b_.data());
  return r;
}
Scalar Scalar::operator-() const {
  Scalar r;
  crypto_core_ristretto255_scalar_negate(r.b_.data(), b_.data());
  return r;
}
// Zero has no inverse and gives nullopt.
std::optional<Scalar> Scalar::invert() const {
  Scalar r;
  if (crypto_core_ristretto255_scalar_invert(r.b_.data(), b_.data()) != 0) return std::nullopt;
  return r;
}

const Point& Point::base() {
  static const Point b = [] {
    ensure_sodium();
    Point p;
    std::uint8_t one[32] = {1};
    if (crypto_scalarmult_ristretto255_base(p.b_.data(), one) != 0) p.b_ = {};
    return p;
  }();
  return b;
}

Result<Point> Point::decode(ByteView bytes) {
  ensure_sodium();
  if (bytes.size() != 32) return std::unexpected(SignalError::invalid_argument("point has the wrong length"));
  // A canonical encoding is below p, so its top bit is clear; libsodium 1.0.18 masks that bit
  // off before its own check and would take a second encoding of the same point.
  if ((bytes[31] & 0x80) != 0 || crypto_core_ristretto255_is_valid_point(bytes.data()) != 1) {
    return std::unexpected(SignalError::invalid_argument("point does not decode"));
  }
  Point p;
  std::memcpy(p.b_.data(), bytes.data(), 32);
  return p;
}

Point Point::from_uniform(ByteView bytes64) {
  ensure_sodium();
  Point p;
  crypto_core_ristretto255_from_hash(p.b_.data(), bytes64.data());
  return p;
}

// from_uniform() maps each 32-byte half to a point and adds the two. A zero half maps to the
// identity, so the result is the map of bytes32 alone, which is what candidates() can invert.
Point Point::map(ByteView bytes32) {
  std::uint8_t wide[64] = {};
  std::memcpy(wide, bytes32.data(), 32);
  return from_uniform({wide, 64});
}

Point operator+(const Point& a, const Point& b) {
  Point r;
  crypto_core_ristretto255_add(r.b_.data(), a.b_.data(), b.b_.data());
  return r;
}
Point operator-(const Point& a, const Point& b) {
  Point r;
  crypto_core_ristretto255_sub(r.b_.data(), a.b_.data(), b.b_.data());
  return r;
}
Point operator*(const Scalar& k, const Point& p) {
  Point r;
  // libsodium reports an identity result as a failure and writes zeros, which is the identity.
  if (crypto_scalarmult_ristretto255(r.b_.data(), k.bytes().data(), p.b_.data()) != 0) r.b_ = {};
  return r;
}

namespace {

// The inverse of the Elligator map at (s, t), in two halves around the inverse square root that
// costs the most, so that the eight candidates' roots are taken together.
struct InverseStart {
  std::optional<Fe> done;  // when s is zero, the answer without a root
  Fe a, s2, radicand;
};

InverseStart elligator_inverse_start(const Fe& s, const Fe& t) {
  // With s zero the answer is known without a root. The radicand of one only fills the slot in the
  // batch, and its root is ignored because done is set.
  if (s.is_zero()) return {t == Fe::one() ? consts::sqrt_id() : Fe::zero(), {}, {}, Fe::one()};
  const Fe a = (t + Fe::one()) * consts::dp1_over_dm1();
  const Fe s2 = s.square();
  return {std::nullopt, a, s2, consts::sqrt_m1() * (s2.square() - a.square())};
}

std::optional<Fe> elligator_inverse_finish(const Fe& s, const InverseStart& start, const SqrtRatio& r) {
  if (start.done) return start.done;
  // No square root means that no field element maps to this candidate.
  if (!r.was_square) return std::nullopt;
  // The sign of s decides whether s squared is added or subtracted; abs() then picks the
  // nonnegative one of the two opposite roots.
  const Fe sigma_s2 = s.is_negative() ? -start.s2 : start.s2;
  return ((start.a + sigma_s2) * r.root).abs();
}

// The eight candidates in their fixed order: (s0,t0), (-s0,-t0), (s1,t1), ... (-s3,-t3).
std::array<std::optional<Fe>, 8> candidates(const Point& point) {
  const edwards::Extended a = edwards::coordinates(point);
  const Fe& X = a.X;
  const Fe& Y = a.Y;
  // Z is fixed to one, so the formulas hold only for affine X and Y.
  const Fe Z = Fe::one();
  const Fe x2 = X.square(), y2 = Y.square(), y4 = y2.square(), z2 = Z.square();
  const Fe zmy = Z - Y, zpy = Z + Y, z2my2 = z2 - y2;
  // One inverse square root serves all four (s, t) pairs, which stand for the four curve points
  // that share one ristretto encoding.
  const Fe gamma = invsqrt(y4 * x2 * z2my2).root;
  const Fe den = gamma * y2;
  const Fe sx = den * zmy, spx = den * zpy;
  Fe s0 = sx * X, s1 = -(spx * X);
  const Fe tmp = consts::mdouble_invsqrt_a_minus_d() * Z;
  Fe t0 = tmp * sx, t1 = tmp * spx;
  const Fe den2 = -z2my2 * consts::minvsqrt_one_plus_d() * gamma;
  const Fe iZ = consts::sqrt_m1() * Z;
  const Fe sy = den2 * (iZ - X), spy = den2 * (iZ + X);
  Fe s2 = sy * Y, s3 = -(spy * Y);
  const Fe tmp2 = consts::mdouble_invsqrt_a_minus_d() * iZ;
  Fe t2 = tmp2 * sy, t3 = tmp2 * spy;
  // If X or Y is zero, the radicand of gamma is zero and the general formulas fail. s0 and s1
  // already come out as zero here, so only the values that would be wrong are replaced.
  if (X.is_zero() || Y.is_zero()) {
    t0 = t1 = Fe::one();
    t2 = t3 = consts::midouble_invsqrt_a_minus_d();
    s2 = Fe::one();
    s3 = -Fe::one();
  }
  const Fe ss[4] = {s0, s1, s2, s3};
  const Fe ts[4] = {t0, t1, t2, t3};
  Fe s_of[8];
  InverseStart starts[8];
  Fe radicands[8];
  // Each pair is also tried negated, filling slots 2k and 2k + 1. The radicand depends on t, so
  // one of the two may have a root when the other has none.
  for (int k = 0; k < 4; ++k) {
    s_of[2 * k] = ss[k];
    s_of[2 * k + 1] = -ss[k];
    starts[2 * k] = elligator_inverse_start(ss[k], ts[k]);
    starts[2 * k + 1] = elligator_inverse_start(-ss[k], -ts[k]);
  }
  for (int k = 0; k < 8; ++k) radicands[k] = starts[k].radicand;
  SqrtRatio roots[8];
  invsqrt_many(radicands, roots, 8);
  std::array<std::optional<Fe>, 8> out;
  for (int k = 0; k < 8; ++k) out[k] = elligator_inverse_finish(s_of[k], starts[k], roots[k]);
  return out;
}

std::vector<edwards::Extended> decoded(const std::vector<Point>& points, std::size_t n) {
  std::vector<edwards::Extended> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) out.push_back(edwards::decode(points[k]));
  return out;
}
}  // namespace

// Running time depends on the scalars, so this is only for public ones; secret scalars belong in
// multiscalar_mul().
Point multiscalar_mul_vartime(const std::vector<Scalar>& scalars, const std::vector<Point>& points) {
  const std::size_t n = std::min(scalars.size(), points.size());
  return edwards::encode(edwards::multiscalar_mul_vartime(scalars, decoded(points, n)));
}

Point multiscalar_mul(const std::vector<Scalar>& scalars, const std::vector<Point>& points) {
  const std::size_t n = std::min(scalars.size(), points.size());
  return edwards::encode(edwards::multiscalar_mul(scalars, decoded(points, n)));
}

// Slots keep the candidates' order, and a slot stays empty where there is no preimage.
std::array<std::optional<std::array<std::uint8_t, 32>>, 8> map_inverse_nonnegative(const Point& point) {
  std::array<std::optional<std::array<std::uint8_t, 32>>, 8> out;
  auto c = candidates(point);
  for (int k = 0; k < 8; ++k) {
    if (c[k]) out[k] = c[k]->to_bytes();
  }
  return out;
}

// The data replaces bytes 8 to 23 of its own hash, leaving the hash bytes on both sides as a
// check. Clearing the top two bits keeps the value below the field prime, and clearing the lowest
// bit makes it nonnegative, the form in which the inverse returns its candidates.
Point lizard_encode(const std::array<std::uint8_t, 16>& data) {
  auto s = sha256(data);
  std::memcpy(s.data() + 8, data.data(), 16);
  s[31] &= 0x3f;
  s[0] &= 0xfe;
  return Point::map(s);
}

std::optional<std::array<std::uint8_t, 16>> lizard_decode(const Point& point) {
  std::optional<std::array<std::uint8_t, 16>> found;
  int matches = 0;
  // Negated candidates have their low bit set and can never pass the check below.
  for (const auto& candidate : map_inverse_nonnegative(point)) {
    if (!candidate) continue;
    const auto& c = *candidate;
    // Rebuilds the encoding from the candidate's middle 16 bytes. A match means lizard_encode()
    // would produce this very field element; 125 hash bits have to agree, so a chance match is
    // negligible.
    auto e = sha256(ByteView(c.data() + 8, 16));
    std::memcpy(e.data() + 8, c.data() + 8, 16);
    e[0] &= 0xfe;
    e[31] &= 0x3f;
    if (e == c) {
      ++matches;
      std::array<std::uint8_t, 16> bytes;
      std::memcpy(bytes.data(), c.data() + 8, 16);
      found = bytes;
    }
  }
  // No match means the point does not carry data in this form; more than one would leave the data
  // ambiguous, so neither is returned.
  if (matches != 1) return std::nullopt;
  return found;
}

}  // namespace platform::signal::zkgroup
