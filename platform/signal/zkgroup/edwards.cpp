/*
 * Multiplies curve points by scalars and converts them between 32-byte encodings and extended
 * coordinates. The secret-scalar paths, multiscalar_mul and FixedBase::mul, cut the scalar into
 * signed digits with radix16 and fetch multiples with select, which touches every table entry, so
 * neither branches nor indexes on the scalar. multiscalar_mul_vartime gives that up for sparse
 * digits and fewer additions. Sums stay in extended coordinates until encode brings them to
 * canonical form.
 */
#include "platform/signal/zkgroup/edwards.hpp"

#include <algorithm>

namespace platform::signal::zkgroup::edwards {

namespace {

using ::platform::signal::edwards25519::Completed;
using ::platform::signal::edwards25519::double_completed;
using ::platform::signal::edwards25519::non_adjacent_form;
using ::platform::signal::edwards25519::odd_multiples;

// Sixty-four digits from -8 to 8 with k = sum of digits[i] 16^i (k below 2^255).
std::array<std::int8_t, 64> radix16(const Scalar& k) {
  std::array<std::int8_t, 64> e{};
  const auto& a = k.bytes();
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<std::int8_t>(a[i] & 15);
    e[2 * i + 1] = static_cast<std::int8_t>((a[i] >> 4) & 15);
  }
  // Recodes nibbles 0 to 15 into signed digits from the bottom up: 9 gives carry (9 + 8) >> 4 = 1
  // and digit 9 - 16 = -7, while 7 stays 7.
  std::int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<std::int8_t>(e[i] + carry);
    carry = static_cast<std::int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<std::int8_t>(e[i] - carry * 16);
  }
  // The top digit only absorbs the last carry. With k below 2^255 its nibble is at most 7, so it
  // ends at 8 or less, still inside the table.
  e[63] = static_cast<std::int8_t>(e[63] + carry);
  return e;
}

// digit * P from the table of 1P to 8P, reading every entry whatever the digit.
Cached select(const std::array<Cached, 8>& table, std::int8_t digit) {
  // Sign and size come from masks, not branches: for digit -3, negative is 1, the xor gives 2, and
  // adding 1 gives abs = 3. Digit 0 matches no entry and leaves the identity.
  const auto negative = static_cast<std::uint64_t>(static_cast<std::uint8_t>(digit) >> 7);
  const std::uint64_t magnitude = static_cast<std::uint64_t>(digit) ^ (0 - negative);
  const std::uint64_t abs = (magnitude + negative) & 0xff;
  Cached chosen = Cached::identity();
  for (std::uint64_t j = 1; j <= 8; ++j) {
    const std::uint64_t diff = abs ^ j;
    const std::uint64_t equal = ((diff | (0 - diff)) >> 63) - 1;  // all ones when equal
    chosen.cmov(table[j - 1], equal);
  }
  chosen.cneg(0 - negative);
  return chosen;
}

std::array<Cached, 8> multiples(const Extended& p) {
  std::array<Cached, 8> table;
  table[0] = Cached::of(p);
  Extended running = p;
  for (int j = 1; j < 8; ++j) {
    running = add(running, table[0]);
    table[j] = Cached::of(running);
  }
  return table;
}

// The Elligator map of 32 bytes (bit 255 ignored) onto the curve.
Extended elligator(const std::uint8_t* bytes) {
  static const Fe one_minus_d_sq = fe_from_hex_le("76c15f94c1097ce20f355ecd38a1812ce4df70beddab9499d7e0b3b2a8729002");
  static const Fe d_minus_one_sq = fe_from_hex_le("204ded44aa5aad3199191eb02c4a9ed2eb4e9b522fd3dc4c41226cf67ab36859");
  static const Fe sqrt_ad_minus_one =
      fe_from_hex_le("1b2e7b49a0f6977ebd54781b0c8e9daffdd1f531c9fc3c0fac48832bbf316937");
  const Fe& d = consts::d();
  const Fe one = Fe::one();
  const Fe t = Fe::from_bytes(bytes);
  const Fe r = consts::sqrt_m1() * t.square();
  const Fe u = (r + one) * one_minus_d_sq;
  const Fe v = (-one - r * d) * (r + d);
  const SqrtRatio root = sqrt_ratio_m1(u, v);
  Fe s = root.root;
  Fe c = -one;
  if (!root.was_square) {
    s = -(s * t).abs();
    c = r;
  }
  const Fe n = c * (r - one) * d_minus_one_sq - v;
  const Fe w0 = (s + s) * v;
  const Fe w1 = n * sqrt_ad_minus_one;
  const Fe s2 = s.square();
  const Fe w2 = one - s2;
  const Fe w3 = one + s2;
  // The affine point is x = w0/w1, y = w2/w3; scaling by w1 * w3 avoids both inversions.
  return {w0 * w3, w2 * w1, w1 * w3, w0 * w2};
}

}  // namespace

Extended from_uniform(ByteView bytes64) {
  return add(elligator(bytes64.data()), Cached::of(elligator(bytes64.data() + 32)));
}

// Z contributes the same factor to both sides of each comparison, so projective points compare
// without an inversion.
bool same_element(const Extended& p, const Extended& q) { return p.X * q.Y == p.Y * q.X || p.Y * q.Y == p.X * q.X; }

Extended decode(const Point& p) { return p.is_identity() ? Extended::identity() : coordinates(p); }

Extended coordinates(const Point& p) {
  const Fe s = Fe::from_bytes(p.bytes());
  const Fe one = Fe::one();
  const Fe ss = s.square();
  const Fe u1 = one - ss;
  const Fe u2 = one + ss;
  const Fe u2sq = u2.square();
  const Fe v = -(consts::d() * u1.square()) - u2sq;
  // One inverse square root serves both denominators: up to sign, inv = 1/(u2 sqrt(v)), so dx =
  // 1/sqrt(v) and dy = 1/u2. was_square is not consulted, so the encoding must already be valid.
  const SqrtRatio inv = invsqrt(v * u2sq);
  const Fe dx = inv.root * u2;
  const Fe dy = inv.root * dx * v;
  const Fe x = ((s + s) * dx).abs();
  const Fe y = u1 * dy;
  return {x, y, one, x * y};
}

Point encode(const Extended& p) {
  static const Fe invsqrt_a_minus_d =
      fe_from_hex_le("ea405d80aafdc899be72415a17162f9d40d801fe917bc216a2fcafcf05896c78");
  const Fe u1 = (p.Z + p.Y) * (p.Z - p.Y);
  const Fe u2 = p.X * p.Y;
  const Fe inv = invsqrt(u1 * u2.square()).root;
  const Fe den1 = inv * u1;
  const Fe den2 = inv * u2;
  // den1 * den2 is 1/(XY), and XY = ZT, so this is 1/Z. It holds only while T is kept up to date.
  const Fe z_inv = den1 * den2 * p.T;
  Fe x = p.X, y = p.Y, den_inv = den2;
  // Several curve points stand for one element; this rotation and the sign choices below bring
  // them all to the same 32 bytes.
  if ((p.T * z_inv).is_negative()) {
    x = consts::sqrt_m1() * p.Y;
    y = consts::sqrt_m1() * p.X;
    den_inv = den1 * invsqrt_a_minus_d;
  }
  if ((x * z_inv).is_negative()) y = -y;
  return Point::from_encoding((den_inv * (p.Z - y)).abs().to_bytes());
}

Extended mul(const Scalar& k, const Extended& p) { return multiscalar_mul({k}, {p}); }

Extended multiscalar_mul(const std::vector<Scalar>& scalars, const std::vector<Extended>& points) {
  const std::size_t n = std::min(scalars.size(), points.size());
  std::vector<std::array<Cached, 8>> tables(n);
  std::vector<std::array<std::int8_t, 64>> digits(n);
  for (std::size_t k = 0; k < n; ++k) {
    tables[k] = multiples(points[k]);
    digits[k] = radix16(scalars[k]);
  }
  Extended acc = Extended::identity();
  for (int i = 63; i >= 0; --i) {
    // All points share these doublings, 252 in total whatever n is.
    if (i != 63) acc = double_times(acc, 4);
    for (std::size_t k = 0; k < n; ++k) acc = add(acc, select(tables[k], digits[k][i]));
  }
  return acc;
}

Extended multiscalar_mul_vartime(const std::vector<Scalar>& scalars, const std::vector<Extended>& points) {
  const std::size_t n = std::min(scalars.size(), points.size());
  std::vector<std::array<Cached, 8>> tables(n);
  std::vector<std::array<std::int8_t, 256>> digits(n);
  int top = -1;
  for (std::size_t k = 0; k < n; ++k) {
    tables[k] = odd_multiples(points[k]);
    digits[k] = non_adjacent_form(scalars[k].bytes(), 5);
    for (int i = 255; i > top; --i) {
      if (digits[k][i]) top = i;
    }
  }
  Extended acc = Extended::identity();
  for (int i = top; i >= 0; --i) {
    bool any = false;
    for (std::size_t k = 0; k < n && !any; ++k) any = digits[k][i] != 0;
    if (i != top) {
      const Completed twice = double_completed(acc);
      // Additions read T, and so does encode on the final result, so the extended form is made for
      // those cases; a doubling that follows directly needs only the projective one.
      acc = any || i == 0 ? twice.extended() : twice.projective();
    }
    for (std::size_t k = 0; k < n; ++k) {
      const int d = digits[k][i];
      // Nonzero digits are odd and the table holds 1P, 3P, 5P and so on: 7 takes entry 3, and -5
      // subtracts entry 2.
      if (d > 0) acc = add(acc, tables[k][d / 2]);
      if (d < 0) acc = sub(acc, tables[k][-d / 2]);
    }
  }
  return acc;
}

FixedBase::FixedBase(const Point& base) : rows_(32) {
  Extended p = decode(base);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    rows_[i] = multiples(p);
    if (i + 1 < rows_.size()) p = double_times(p, 8);
  }
}

Extended FixedBase::mul(const Scalar& k) const {
  const std::array<std::int8_t, 64> e = radix16(k);
  Extended acc = Extended::identity();
  // Odd digits weigh 16 * 256^(i/2): digit 5 uses row 2, as 16^5 = 16 * 256^2. Summing them first
  // lets the four doublings supply that 16 before the even digits join.
  for (int i = 1; i < 64; i += 2) acc = add(acc, select(rows_[i / 2], e[i]));
  acc = double_times(acc, 4);
  for (int i = 0; i < 64; i += 2) acc = add(acc, select(rows_[i / 2], e[i]));
  return acc;
}

}  // namespace platform::signal::zkgroup::edwards
