#pragma once
// Arithmetic modulo p = 2^255 - 19 on five 51-bit limbs, where libsodium exposes none: the
// Montgomery-to-Edwards map of XEdDSA verification, and the Ristretto255 operations of the group
// credentials (decoding points to coordinates, the inverse of the Elligator map).

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::signal {

class Fe {
 public:
  Fe() = default;
  static Fe zero() { return Fe{}; }
  static Fe one();
  // Reads 32 little-endian bytes, ignoring bit 255.
  static Fe from_bytes(const std::uint8_t* bytes);
  static Fe from_bytes(const std::array<std::uint8_t, 32>& bytes) { return from_bytes(bytes.data()); }
  // The canonical representative, little-endian.
  std::array<std::uint8_t, 32> to_bytes() const;

  friend Fe operator+(const Fe& a, const Fe& b);
  friend Fe operator-(const Fe& a, const Fe& b);
  friend Fe operator*(const Fe& a, const Fe& b);
  // a + b and a - b without the carry pass, for values that go straight into one product or
  // square and nowhere else: with carried inputs every limb stays below 2^54, which the
  // products' 128-bit sums and their final reduction still hold.
  friend Fe sum_for_product(const Fe& a, const Fe& b);
  friend Fe difference_for_product(const Fe& a, const Fe& b);
  Fe operator-() const { return zero() - *this; }
  Fe square() const;

  bool operator==(const Fe& other) const { return to_bytes() == other.to_bytes(); }
  bool is_zero() const { return *this == zero(); }
  // The low bit of the canonical encoding.
  bool is_negative() const { return (to_bytes()[0] & 1) != 0; }
  Fe abs() const { return is_negative() ? -*this : *this; }

  // Takes other's value when mask is all ones, keeps its own when it is zero; no branch.
  void cmov(const Fe& other, std::uint64_t mask) {
    for (int i = 0; i < 5; ++i) v_[i] ^= mask & (v_[i] ^ other.v_[i]);
  }

  // x^((p - 5) / 8).
  Fe pow_p58() const;
  // x^(p - 2): the inverse of a non-zero x, zero for zero.
  Fe invert() const;

 private:
  void carry();
  // The limbs of a product's five 128-bit column sums, carried once around.
  static Fe from_wide(unsigned __int128 r0, unsigned __int128 r1, unsigned __int128 r2, unsigned __int128 r3,
                      unsigned __int128 r4);
  std::uint64_t v_[5]{};
};

inline constexpr std::uint64_t kFeMask = (std::uint64_t{1} << 51) - 1;

// One pass: afterwards every limb is below 2^51 except the lowest, which stays below 2^52.
inline void Fe::carry() {
  for (int i = 0; i < 4; ++i) {
    v_[i + 1] += v_[i] >> 51;
    v_[i] &= kFeMask;
  }
  std::uint64_t c = v_[4] >> 51;
  v_[4] &= kFeMask;
  v_[0] += 19 * c;
}

inline Fe operator+(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v_[i] = a.v_[i] + b.v_[i];
  r.carry();
  return r;
}

inline Fe sum_for_product(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v_[i] = a.v_[i] + b.v_[i];
  return r;
}

inline Fe difference_for_product(const Fe& a, const Fe& b) {
  static constexpr std::uint64_t k4p0 = 0x1FFFFFFFFFFFB4ULL, k4pi = 0x1FFFFFFFFFFFFCULL;
  Fe r;
  r.v_[0] = a.v_[0] + k4p0 - b.v_[0];
  for (int i = 1; i < 5; ++i) r.v_[i] = a.v_[i] + k4pi - b.v_[i];
  return r;
}

inline Fe operator-(const Fe& a, const Fe& b) {
  // a + 4p - b; inputs are carried, so every limb of b is below 2^52.
  static constexpr std::uint64_t k4p0 = 0x1FFFFFFFFFFFB4ULL, k4pi = 0x1FFFFFFFFFFFFCULL;
  Fe r;
  r.v_[0] = a.v_[0] + k4p0 - b.v_[0];
  for (int i = 1; i < 5; ++i) r.v_[i] = a.v_[i] + k4pi - b.v_[i];
  r.carry();
  return r;
}

inline Fe Fe::from_wide(unsigned __int128 r0, unsigned __int128 r1, unsigned __int128 r2, unsigned __int128 r3,
                        unsigned __int128 r4) {
  Fe r;
  r1 += static_cast<std::uint64_t>(r0 >> 51);
  r.v_[0] = static_cast<std::uint64_t>(r0) & kFeMask;
  r2 += static_cast<std::uint64_t>(r1 >> 51);
  r.v_[1] = static_cast<std::uint64_t>(r1) & kFeMask;
  r3 += static_cast<std::uint64_t>(r2 >> 51);
  r.v_[2] = static_cast<std::uint64_t>(r2) & kFeMask;
  r4 += static_cast<std::uint64_t>(r3 >> 51);
  r.v_[3] = static_cast<std::uint64_t>(r3) & kFeMask;
  const std::uint64_t c = static_cast<std::uint64_t>(r4 >> 51);
  r.v_[4] = static_cast<std::uint64_t>(r4) & kFeMask;
  r.v_[0] += c * 19;
  r.v_[1] += r.v_[0] >> 51;
  r.v_[0] &= kFeMask;
  return r;
}

// Products and squares are always inlined: GCC would otherwise call them out of line inside the
// point formulas, which made signature verification about 8% slower.
[[gnu::always_inline]] inline Fe operator*(const Fe& a, const Fe& b) {
  const std::uint64_t* x = a.v_;
  const std::uint64_t* y = b.v_;
  std::uint64_t y19[5];
  for (int i = 0; i < 5; ++i) y19[i] = 19 * y[i];
  unsigned __int128 r0 = (unsigned __int128)x[0] * y[0] + (unsigned __int128)x[1] * y19[4] +
                         (unsigned __int128)x[2] * y19[3] + (unsigned __int128)x[3] * y19[2] +
                         (unsigned __int128)x[4] * y19[1];
  unsigned __int128 r1 = (unsigned __int128)x[0] * y[1] + (unsigned __int128)x[1] * y[0] +
                         (unsigned __int128)x[2] * y19[4] + (unsigned __int128)x[3] * y19[3] +
                         (unsigned __int128)x[4] * y19[2];
  unsigned __int128 r2 = (unsigned __int128)x[0] * y[2] + (unsigned __int128)x[1] * y[1] +
                         (unsigned __int128)x[2] * y[0] + (unsigned __int128)x[3] * y19[4] +
                         (unsigned __int128)x[4] * y19[3];
  unsigned __int128 r3 = (unsigned __int128)x[0] * y[3] + (unsigned __int128)x[1] * y[2] +
                         (unsigned __int128)x[2] * y[1] + (unsigned __int128)x[3] * y[0] +
                         (unsigned __int128)x[4] * y19[4];
  unsigned __int128 r4 = (unsigned __int128)x[0] * y[4] + (unsigned __int128)x[1] * y[3] +
                         (unsigned __int128)x[2] * y[2] + (unsigned __int128)x[3] * y[1] +
                         (unsigned __int128)x[4] * y[0];
  return Fe::from_wide(r0, r1, r2, r3, r4);
}

[[gnu::always_inline]] inline Fe Fe::square() const {
  const std::uint64_t* x = v_;
  const std::uint64_t d0 = 2 * x[0], d1 = 2 * x[1], d2 = 2 * x[2];
  const std::uint64_t x3_19 = 19 * x[3], x4_19 = 19 * x[4];
  unsigned __int128 r0 = (unsigned __int128)x[0] * x[0] + (unsigned __int128)d1 * x4_19 + (unsigned __int128)d2 * x3_19;
  unsigned __int128 r1 = (unsigned __int128)d0 * x[1] + (unsigned __int128)d2 * x4_19 + (unsigned __int128)x[3] * x3_19;
  unsigned __int128 r2 =
      (unsigned __int128)d0 * x[2] + (unsigned __int128)x[1] * x[1] + (unsigned __int128)(2 * x[3]) * x4_19;
  unsigned __int128 r3 = (unsigned __int128)d0 * x[3] + (unsigned __int128)d1 * x[2] + (unsigned __int128)x[4] * x4_19;
  unsigned __int128 r4 = (unsigned __int128)d0 * x[4] + (unsigned __int128)d1 * x[3] + (unsigned __int128)x[2] * x[2];
  return Fe::from_wide(r0, r1, r2, r3, r4);
}

struct SqrtRatio {
  bool was_square;
  Fe root;
};
// The non-negative square root of u/v, or of i*u/v when u/v is not a square.
SqrtRatio sqrt_ratio_m1(const Fe& u, const Fe& v);
inline SqrtRatio invsqrt(const Fe& x) { return sqrt_ratio_m1(Fe::one(), x); }
// invsqrt of up to eight values at once (out[i] for xs[i]): their exponentiations run side by
// side, which keeps more of the processor busy than one after another.
void invsqrt_many(const Fe* xs, SqrtRatio* out, std::size_t n);

Fe fe_from_hex_le(const char* hex);

namespace consts {
const Fe& d();
const Fe& sqrt_m1();
const Fe& sqrt_id();
const Fe& dp1_over_dm1();
const Fe& mdouble_invsqrt_a_minus_d();
const Fe& midouble_invsqrt_a_minus_d();
const Fe& minvsqrt_one_plus_d();
}  // namespace consts

}  // namespace platform::signal
