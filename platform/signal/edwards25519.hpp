#pragma once
// Points of edwards25519 (-x^2 + y^2 = 1 + d x^2 y^2 over Fe) for the operations libsodium offers
// only in constant time and through encodings: points in extended coordinates, additions through
// a cached form, runs of doublings that skip the coordinate they do not need, and the
// non-adjacent-form recoding of scalars that variable-time multiplications walk. The point
// formulas are inline: they are the inner loops of every multiplication built on them.

#include <array>
#include <cstdint>

#include "platform/signal/field25519.hpp"

namespace platform::signal::edwards25519 {

// (X : Y : Z : T) with x = X/Z, y = Y/Z, T = XY/Z.
struct Extended {
  Fe X, Y, Z, T;
  static Extended identity() { return {Fe::zero(), Fe::one(), Fe::one(), Fe::zero()}; }
};

// A point ready to be added: (Y + X, Y - X, 2Z, 2dT). The first three are left uncarried
// (see sum_for_product): they are for products only.
struct Cached {
  Fe y_plus_x, y_minus_x, z2, t2d;
  static Cached identity() { return {Fe::one(), Fe::one(), Fe::one() + Fe::one(), Fe::zero()}; }
  static Cached of(const Extended& p);
  // Takes other's value when mask is all ones, keeps its own when it is zero; no branch.
  void cmov(const Cached& other, std::uint64_t mask);
  // -P when mask is all ones, P when it is zero; no branch.
  void cneg(std::uint64_t mask);
};

// A point with Z = 1 ready to be added: (y + x, y - x, 2dxy). An addition of one costs a
// multiplication less than of a Cached; for tables made once.
struct Affine {
  Fe y_plus_x, y_minus_x, t2d;
  static Affine of(const Extended& p);
};

// An addition's or a doubling's result before its last multiplications: (E, F, G, H) stands for
// (E F : G H : F G : E H). A doubling followed by another needs no T, which saves one of them.
struct Completed {
  Fe e, f, g, h;
  Extended extended() const { return {e * f, g * h, f * g, e * h}; }
  // X, Y and Z only: for a point that is only doubled or encoded next.
  Extended projective() const { return {e * f, g * h, f * g, Fe::zero()}; }
};

// Every coordinate of a Completed goes into products only, so its sums skip the carry pass.
inline Completed add_completed(const Extended& p, const Cached& q) {
  const Fe a = difference_for_product(p.Y, p.X) * q.y_minus_x;
  const Fe b = sum_for_product(p.Y, p.X) * q.y_plus_x;
  const Fe c = p.T * q.t2d;
  const Fe d = p.Z * q.z2;
  return {difference_for_product(b, a), difference_for_product(d, c), sum_for_product(d, c), sum_for_product(b, a)};
}

inline Completed sub_completed(const Extended& p, const Cached& q) {
  const Fe a = difference_for_product(p.Y, p.X) * q.y_plus_x;
  const Fe b = sum_for_product(p.Y, p.X) * q.y_minus_x;
  const Fe c = p.T * q.t2d;
  const Fe d = p.Z * q.z2;
  return {difference_for_product(b, a), sum_for_product(d, c), difference_for_product(d, c), sum_for_product(b, a)};
}

inline Completed add_completed(const Extended& p, const Affine& q) {
  const Fe a = difference_for_product(p.Y, p.X) * q.y_minus_x;
  const Fe b = sum_for_product(p.Y, p.X) * q.y_plus_x;
  const Fe c = p.T * q.t2d;
  const Fe d = p.Z + p.Z;
  return {difference_for_product(b, a), difference_for_product(d, c), sum_for_product(d, c), sum_for_product(b, a)};
}

inline Completed sub_completed(const Extended& p, const Affine& q) {
  const Fe a = difference_for_product(p.Y, p.X) * q.y_plus_x;
  const Fe b = sum_for_product(p.Y, p.X) * q.y_minus_x;
  const Fe c = p.T * q.t2d;
  const Fe d = p.Z + p.Z;
  return {difference_for_product(b, a), sum_for_product(d, c), difference_for_product(d, c), sum_for_product(b, a)};
}

// Reads X, Y and Z only.
inline Completed double_completed(const Extended& p) {
  const Fe a = p.X.square();
  const Fe b = p.Y.square();
  const Fe z2 = p.Z.square();
  const Fe c = z2 + z2;
  const Fe a_plus_b = a + b;
  const Fe g = b - a;
  return {difference_for_product(sum_for_product(p.X, p.Y).square(), a_plus_b), difference_for_product(g, c), g,
          difference_for_product(Fe::zero(), a_plus_b)};
}

inline Extended add(const Extended& p, const Cached& q) { return add_completed(p, q).extended(); }
inline Extended sub(const Extended& p, const Cached& q) { return sub_completed(p, q).extended(); }

// 2^k P for k >= 1.
Extended double_times(const Extended& p, int k);

// P, 3P, 5P, ..., 15P.
std::array<Cached, 8> odd_multiples(const Extended& p);

// The width-w non-adjacent form of a 256-bit little-endian k below 2^255, for w from 2 to 8:
// 256 digits, each zero or odd with |digit| < 2^(w-1), at least w - 1 zeros after each non-zero
// one, and k = sum of digits[i] 2^i.
std::array<std::int8_t, 256> non_adjacent_form(const std::array<std::uint8_t, 32>& k, int width);

}  // namespace platform::signal::edwards25519
