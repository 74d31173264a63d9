#include "platform/signal/zkgroup/ristretto.hpp"

#include <sodium.h>

#include <cstring>

#include "platform/signal/hash.hpp"
#include "platform/signal/random.hpp"
#include "platform/signal/zkgroup/field.hpp"

namespace platform::signal::zkgroup {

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
  for (int i = 31; i >= 0; --i) {
    if (bytes[i] < kOrder[i]) break;
    if (bytes[i] > kOrder[i] || i == 0)
      return std::unexpected(SignalError::invalid_argument("scalar is not canonical"));
  }
  Scalar s;
  std::memcpy(s.b_.data(), bytes.data(), 32);
  return s;
}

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
  if (crypto_core_ristretto255_is_valid_point(bytes.data()) != 1) {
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

struct Affine {
  Fe x, y;
};

// Coordinates of a point's canonical representative (the point is known to be valid).
Affine decode_coordinates(const Point& p) {
  const Fe s = Fe::from_bytes(p.bytes());
  const Fe one = Fe::one();
  const Fe ss = s.square();
  const Fe u1 = one - ss;
  const Fe u2 = one + ss;
  const Fe u2sq = u2.square();
  const Fe v = -(consts::d() * u1.square()) - u2sq;
  const SqrtRatio inv = invsqrt(v * u2sq);
  const Fe dx = inv.root * u2;
  const Fe dy = inv.root * dx * v;
  const Fe x = ((s + s) * dx).abs();
  const Fe y = u1 * dy;
  return {x, y};
}

std::optional<Fe> elligator_inverse(const Fe& s, const Fe& t) {
  if (s.is_zero()) {
    if (t == Fe::one()) return consts::sqrt_id();
    return Fe::zero();
  }
  const Fe a = (t + Fe::one()) * consts::dp1_over_dm1();
  const Fe s2 = s.square();
  const SqrtRatio r = invsqrt(consts::sqrt_m1() * (s2.square() - a.square()));
  if (!r.was_square) return std::nullopt;
  const Fe sigma_s2 = s.is_negative() ? -s2 : s2;
  return ((a + sigma_s2) * r.root).abs();
}

// The eight candidates in their fixed order: (s0,t0), (-s0,-t0), (s1,t1), ... (-s3,-t3).
std::array<std::optional<Fe>, 8> candidates(const Point& point) {
  const Affine a = decode_coordinates(point);
  const Fe& X = a.x;
  const Fe& Y = a.y;
  const Fe Z = Fe::one();
  const Fe x2 = X.square(), y2 = Y.square(), y4 = y2.square(), z2 = Z.square();
  const Fe zmy = Z - Y, zpy = Z + Y, z2my2 = z2 - y2;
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
  if (X.is_zero() || Y.is_zero()) {
    t0 = t1 = Fe::one();
    t2 = t3 = consts::midouble_invsqrt_a_minus_d();
    s2 = Fe::one();
    s3 = -Fe::one();
  }
  const Fe ss[4] = {s0, s1, s2, s3};
  const Fe ts[4] = {t0, t1, t2, t3};
  std::array<std::optional<Fe>, 8> out;
  for (int k = 0; k < 4; ++k) {
    out[2 * k] = elligator_inverse(ss[k], ts[k]);
    out[2 * k + 1] = elligator_inverse(-ss[k], -ts[k]);
  }
  return out;
}

// Extended twisted Edwards coordinates (X : Y : Z : T) with x = X/Z, y = Y/Z, T = XY/Z.
struct Extended {
  Fe X, Y, Z, T;
  static Extended identity() { return {Fe::zero(), Fe::one(), Fe::one(), Fe::zero()}; }
};

const Fe& two_d() {
  static const Fe v = consts::d() + consts::d();
  return v;
}

Extended to_extended(const Point& p) {
  if (p.is_identity()) return Extended::identity();
  Affine a = decode_coordinates(p);
  return {a.x, a.y, Fe::one(), a.x * a.y};
}

Extended add(const Extended& p, const Extended& q) {
  const Fe a = (p.Y - p.X) * (q.Y - q.X);
  const Fe b = (p.Y + p.X) * (q.Y + q.X);
  const Fe c = p.T * two_d() * q.T;
  const Fe zz = p.Z * q.Z;
  const Fe d = zz + zz;
  const Fe e = b - a, f = d - c, g = d + c, h = b + a;
  return {e * f, g * h, f * g, e * h};
}

Extended dbl(const Extended& p) {
  const Fe a = p.X.square();
  const Fe b = p.Y.square();
  const Fe z2 = p.Z.square();
  const Fe c = z2 + z2;
  const Fe d = -a;
  const Fe e = (p.X + p.Y).square() - a - b;
  const Fe g = d + b, f = g - c, h = d - b;
  return {e * f, g * h, f * g, e * h};
}

Point encode(const Extended& p) {
  static const Fe invsqrt_a_minus_d =
      fe_from_hex_le("ea405d80aafdc899be72415a17162f9d40d801fe917bc216a2fcafcf05896c78");
  const Fe u1 = (p.Z + p.Y) * (p.Z - p.Y);
  const Fe u2 = p.X * p.Y;
  const Fe inv = invsqrt(u1 * u2.square()).root;
  const Fe den1 = inv * u1;
  const Fe den2 = inv * u2;
  const Fe z_inv = den1 * den2 * p.T;
  Fe x = p.X, y = p.Y, den_inv = den2;
  if ((p.T * z_inv).is_negative()) {
    x = consts::sqrt_m1() * p.Y;
    y = consts::sqrt_m1() * p.X;
    den_inv = den1 * invsqrt_a_minus_d;
  }
  if ((x * z_inv).is_negative()) y = -y;
  const auto s = (den_inv * (p.Z - y)).abs().to_bytes();
  return *Point::decode(s);
}

}  // namespace

Point multiscalar_mul_vartime(const std::vector<Scalar>& scalars, const std::vector<Point>& points) {
  const std::size_t n = std::min(scalars.size(), points.size());
  std::vector<std::array<Extended, 16>> tables(n);
  for (std::size_t k = 0; k < n; ++k) {
    tables[k][0] = Extended::identity();
    tables[k][1] = to_extended(points[k]);
    for (int j = 2; j < 16; ++j) tables[k][j] = add(tables[k][j - 1], tables[k][1]);
  }
  Extended acc = Extended::identity();
  for (int i = 63; i >= 0; --i) {
    if (i != 63) {
      for (int d = 0; d < 4; ++d) acc = dbl(acc);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const int nibble = (scalars[k].bytes()[i / 2] >> (4 * (i % 2))) & 15;
      if (nibble != 0) acc = add(acc, tables[k][nibble]);
    }
  }
  return encode(acc);
}

Point multiscalar_mul(const std::vector<Scalar>& scalars, const std::vector<Point>& points) {
  const std::size_t n = std::min(scalars.size(), points.size());
  std::vector<std::array<Extended, 16>> tables(n);
  for (std::size_t k = 0; k < n; ++k) {
    tables[k][0] = Extended::identity();
    tables[k][1] = to_extended(points[k]);
    for (int j = 2; j < 16; ++j) tables[k][j] = add(tables[k][j - 1], tables[k][1]);
  }
  // The addition formulas are complete, so adding the identity entry is an ordinary addition;
  // every nibble costs one scan of the whole table and one addition.
  Extended acc = Extended::identity();
  for (int i = 63; i >= 0; --i) {
    if (i != 63) {
      for (int d = 0; d < 4; ++d) acc = dbl(acc);
    }
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint64_t nibble = (scalars[k].bytes()[i / 2] >> (4 * (i % 2))) & 15;
      Extended chosen = Extended::identity();
      for (std::uint64_t j = 1; j < 16; ++j) {
        const std::uint64_t diff = nibble ^ j;
        const std::uint64_t mask = ((diff | (0 - diff)) >> 63) - 1;  // all ones when equal
        chosen.X.cmov(tables[k][j].X, mask);
        chosen.Y.cmov(tables[k][j].Y, mask);
        chosen.Z.cmov(tables[k][j].Z, mask);
        chosen.T.cmov(tables[k][j].T, mask);
      }
      acc = add(acc, chosen);
    }
  }
  return encode(acc);
}

std::array<std::optional<std::array<std::uint8_t, 32>>, 8> map_inverse_nonnegative(const Point& point) {
  std::array<std::optional<std::array<std::uint8_t, 32>>, 8> out;
  auto c = candidates(point);
  for (int k = 0; k < 8; ++k) {
    if (c[k]) out[k] = c[k]->to_bytes();
  }
  return out;
}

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
  if (matches != 1) return std::nullopt;
  return found;
}

}  // namespace platform::signal::zkgroup
