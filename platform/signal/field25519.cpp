/*
 * Arithmetic modulo p = 2^255 - 19 on five limbs of 51 bits. Bytes are split into limbs on the way
 * in and reduced to the one encoding below p on the way out. Inversion and both square root
 * routines rest on the same power, (p - 5) / 8. The constants are parsed from hex on first use and
 * kept.
 */
#include "platform/signal/field25519.hpp"

#include <algorithm>

namespace platform::signal {

namespace {
using u128 = unsigned __int128;
constexpr std::uint64_t kMask = (std::uint64_t{1} << 51) - 1;
}  // namespace

Fe Fe::one() {
  Fe f;
  f.v_[0] = 1;
  return f;
}

Fe Fe::from_bytes(const std::uint8_t* s) {
  auto load = [&](int i) {
    std::uint64_t r = 0;
    for (int k = 7; k >= 0; --k) r = (r << 8) | s[i + k];
    return r;
  };
  // Limb i starts at bit 51 i, so limb 1 is at byte 6, bit 3. Limb 4 starts at bit 204, in byte
  // 25, but is loaded from byte 24 so that the read ends at byte 31. The mask drops bit 255, and a
  // value from p up is accepted unreduced.
  Fe f;
  f.v_[0] = load(0) & kMask;
  f.v_[1] = (load(6) >> 3) & kMask;
  f.v_[2] = (load(12) >> 6) & kMask;
  f.v_[3] = (load(19) >> 1) & kMask;
  f.v_[4] = (load(24) >> 12) & kMask;
  return f;
}

std::array<std::uint8_t, 32> Fe::to_bytes() const {
  Fe h = *this;
  h.carry();
  h.carry();
  h.carry();
  // Now h < 2^255; h >= p exactly when h + 19 >= 2^255.
  Fe t = h;
  // A carry out of the top limb means h >= p, and dropping that 2^255 leaves h + 19 - 2^255 = h -
  // p. For h = p the result is zero.
  t.v_[0] += 19;
  for (int i = 0; i < 4; ++i) {
    t.v_[i + 1] += t.v_[i] >> 51;
    t.v_[i] &= kMask;
  }
  if (t.v_[4] >> 51) {
    t.v_[4] &= kMask;
    h = t;
  }
  std::array<std::uint8_t, 32> out{};
  u128 acc = 0;
  int bits = 0, pos = 0;
  for (int i = 0; i < 5; ++i) {
    acc |= static_cast<u128>(h.v_[i]) << bits;
    bits += 51;
    while (bits >= 8 && pos < 32) {
      out[pos++] = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
  // The five limbs hold 255 bits: 31 whole bytes are out by now and the last 7 bits go here, so
  // the top bit of the encoding is zero.
  while (pos < 32) {
    out[pos++] = static_cast<std::uint8_t>(acc);
    acc >>= 8;
  }
  return out;
}

namespace {
Fe sq_n(Fe x, int n) {
  for (int i = 0; i < n; ++i) x = x.square();
  return x;
}
}  // namespace

// Squaring z^(2^a - 1) b times and multiplying by z^(2^b - 1) gives z^(2^(a+b) - 1); with a = b =
// 5, 31 * 32 + 31 = 1023. The comments below track that exponent.
Fe Fe::pow_p58() const {
  const Fe& z = *this;
  Fe t0 = z.square();
  Fe t1 = sq_n(t0, 2);
  t1 = z * t1;       // z^9
  t0 = t0 * t1;      // z^11
  t0 = t0.square();  // z^22
  t0 = t1 * t0;      // z^(2^5 - 1)
  t1 = sq_n(t0, 5);
  t0 = t1 * t0;  // 2^10 - 1
  t1 = sq_n(t0, 10);
  t1 = t1 * t0;  // 2^20 - 1
  Fe t2 = sq_n(t1, 20);
  t1 = t2 * t1;  // 2^40 - 1
  t1 = sq_n(t1, 10);
  t0 = t1 * t0;  // 2^50 - 1
  t1 = sq_n(t0, 50);
  t1 = t1 * t0;  // 2^100 - 1
  t2 = sq_n(t1, 100);
  t1 = t2 * t1;  // 2^200 - 1
  t1 = sq_n(t1, 50);
  t0 = t1 * t0;      // 2^250 - 1
  t0 = sq_n(t0, 2);  // 2^252 - 4
  return t0 * z;     // 2^252 - 3
}

// p - 2 = 8 (p - 5) / 8 + 3.
Fe Fe::invert() const {
  // Zero has no inverse and comes out as zero, with no error.
  const Fe z3 = square() * *this;
  return pow_p58().square().square().square() * z3;
}

SqrtRatio sqrt_ratio_m1(const Fe& u, const Fe& v) {
  Fe v3 = v.square() * v;
  Fe v7 = v3.square() * v;
  Fe r = (u * v3) * (u * v7).pow_p58();
  Fe check = v * r.square();
  const Fe& i = consts::sqrt_m1();
  // For non-zero u and v, v r^2 is u times 1, -1, i or -i. Multiplying r by i negates v r^2, which
  // mends the -1 case; in the last two u/v has no root and r becomes a root of i u/v. A zero u
  // succeeds with zero; a zero v under a non-zero u fails with zero.
  bool correct = check == u;
  bool flipped = check == -u;
  bool flipped_i = check == -(u * i);
  if (flipped || flipped_i) r = i * r;
  return {correct || flipped, r.abs()};
}

void invsqrt_many(const Fe* xs, SqrtRatio* out, std::size_t n) {
  constexpr std::size_t kMax = 8;
  std::array<Fe, kMax> v3, z, t0, t1, t2;
  // At most eight elements are handled; entries of out past the eighth are left as they were.
  n = std::min(n, kMax);
  auto sq = [&](std::array<Fe, kMax>& x, int times) {
    for (int t = 0; t < times; ++t) {
      for (std::size_t k = 0; k < n; ++k) x[k] = x[k].square();
    }
  };
  auto mul = [&](std::array<Fe, kMax>& out_, const std::array<Fe, kMax>& a, const std::array<Fe, kMax>& b) {
    for (std::size_t k = 0; k < n; ++k) out_[k] = a[k] * b[k];
  };
  for (std::size_t k = 0; k < n; ++k) {
    v3[k] = xs[k].square() * xs[k];
    z[k] = v3[k].square() * xs[k];  // v^7, raised to (p - 5) / 8 below as pow_p58 does
  }
  // The same chain as pow_p58, one step across all elements at a time; a change to either must be
  // made in both. mul may write over its own inputs because each element is read before it is
  // stored.
  t0 = z;
  sq(t0, 1);
  t1 = t0;
  sq(t1, 2);
  mul(t1, z, t1);
  mul(t0, t0, t1);
  sq(t0, 1);
  mul(t0, t1, t0);
  t1 = t0;
  sq(t1, 5);
  mul(t0, t1, t0);
  t1 = t0;
  sq(t1, 10);
  mul(t1, t1, t0);
  t2 = t1;
  sq(t2, 20);
  mul(t1, t2, t1);
  sq(t1, 10);
  mul(t0, t1, t0);
  t1 = t0;
  sq(t1, 50);
  mul(t1, t1, t0);
  t2 = t1;
  sq(t2, 100);
  mul(t1, t2, t1);
  sq(t1, 50);
  mul(t0, t1, t0);
  sq(t0, 2);
  mul(t0, t0, z);
  const Fe one = Fe::one();
  const Fe& i = consts::sqrt_m1();
  for (std::size_t k = 0; k < n; ++k) {
    Fe r = v3[k] * t0[k];
    const Fe check = xs[k] * r.square();
    const bool correct = check == one;
    const bool flipped = check == -one;
    const bool flipped_i = check == -i;
    if (flipped || flipped_i) r = i * r;
    out[k] = {correct || flipped, r.abs()};
  }
}

// Expects 64 lowercase digits, lowest byte first, and checks neither length nor characters.
Fe fe_from_hex_le(const char* hex) {
  std::array<std::uint8_t, 32> b{};
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (int k = 0; k < 32; ++k) b[k] = static_cast<std::uint8_t>(nib(hex[2 * k]) * 16 + nib(hex[2 * k + 1]));
  return Fe::from_bytes(b);
}

namespace consts {
// A local static is built once, on the first call, even with several threads, so other static
// initialisers may use these constants.
const Fe& d() {
  static const Fe v = fe_from_hex_le("a3785913ca4deb75abd841414d0a700098e879777940c78c73fe6f2bee6c0352");
  return v;
}
const Fe& sqrt_m1() {
  static const Fe v = fe_from_hex_le("b0a00e4a271beec478e42fad0618432fa7d7fb3d99004d2b0bdfc14f8024832b");
  return v;
}
const Fe& sqrt_id() {
  static const Fe v = fe_from_hex_le("a81b5c4acb2a3075aa6dea0e2da9bccd156eeb739954347597eb7bf45855b305");
  return v;
}
const Fe& dp1_over_dm1() {
  static const Fe v = fe_from_hex_le("2cbb819b5fac7f27c81d24cdf1e79a4824189f995fd9f8ae9dd8e8a730c8670e");
  return v;
}
const Fe& mdouble_invsqrt_a_minus_d() {
  static const Fe v = fe_from_hex_le("067e45ffaa046ecc821a7d4bd1d3a1c57e4ffc03dc087bd2bb06a060f4ed260f");
  return v;
}
const Fe& midouble_invsqrt_a_minus_d() {
  static const Fe v = fe_from_hex_le("d8bb776310b75d169c6cb5d738eea59c10590b288558e03d503d5606680b1b14");
  return v;
}
const Fe& minvsqrt_one_plus_d() {
  static const Fe v = fe_from_hex_le("012244ce7724d1f4b1492594e308adb17753fa6bbdd30fe157e1d4fc4b7af275");
  return v;
}
}  // namespace consts

}  // namespace platform::signal
