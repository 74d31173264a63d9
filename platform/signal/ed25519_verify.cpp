#include "platform/signal/ed25519_verify.hpp"

#include <sodium.h>

#include <algorithm>

#include "platform/signal/edwards25519.hpp"
#include "platform/signal/hash.hpp"

namespace platform::signal {

namespace {

using namespace edwards25519;
using Bytes32 = std::array<std::uint8_t, 32>;

// S < L, comparing all 256 bits from the top.
bool is_canonical_scalar(const std::uint8_t* s) {
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;
}

// Whether the encoding's y (bit 255 ignored) is one libsodium refuses as of small order: 0 and
// p (order four), 1 and p + 1 (the identity), p - 1 (order two) and the two y of the points of
// order eight.
bool has_small_order_y(const std::uint8_t* s) {
  static constexpr std::uint8_t kListed[7][32] = {
      {0},
      {1},
      {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
       0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
      {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
       0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
      {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
      {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
  };
  for (const auto& listed : kListed) {
    bool same = (s[31] & 0x7f) == listed[31];
    for (int i = 0; i < 31 && same; ++i) same = s[i] == listed[i];
    if (same) return true;
  }
  return false;
}

// Whether the encoding's y (bit 255 ignored) is below p.
bool is_canonical_y(const std::uint8_t* s) {
  if ((s[31] & 0x7f) != 0x7f) return true;
  for (int i = 30; i > 0; --i) {
    if (s[i] != 0xff) return true;
  }
  return s[0] < 0xed;
}

// The point of an encoding: y from bits 0 to 254 (modulo p), x the square root of
// (y^2 - 1) / (d y^2 + 1) whose low bit is bit 255, or zero when that is the root. Fails when
// there is no root.
bool decode_point(const std::uint8_t* s, Extended& out) {
  const Fe one = Fe::one();
  const Fe y = Fe::from_bytes(s);
  const Fe yy = y.square();
  const Fe u = yy - one;
  const Fe v = yy * consts::d() + one;
  const Fe v3 = v.square() * v;
  const Fe uv3 = u * v3;
  Fe x = uv3 * (uv3 * v3 * v).pow_p58();  // u v^3 (u v^7)^((p - 5) / 8)
  const Fe vxx = x.square() * v;
  if (!(vxx - u).is_zero()) {
    if (!(vxx + u).is_zero()) return false;
    x = x * consts::sqrt_m1();
  }
  if (x.is_negative() != ((s[31] >> 7) != 0)) x = -x;
  out = {x, y, one, x * y};
  return true;
}

Bytes32 encode(const Extended& p) {
  const Fe z_inv = p.Z.invert();
  Bytes32 out = (p.Y * z_inv).to_bytes();
  if ((p.X * z_inv).is_negative()) out[31] |= 0x80;
  return out;
}

// B, 3B, 5B, ..., 127B: the digits of a width-8 non-adjacent form. Made once, at first use.
const std::array<Affine, 64>& base_odd_multiples() {
  static const std::array<Affine, 64> table = [] {
    // The base point: y = 4/5, x positive.
    static constexpr std::uint8_t kBase[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                               0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                               0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
    Extended base;
    decode_point(kBase, base);
    const Cached twice = Cached::of(double_completed(base).extended());
    std::array<Affine, 64> t;
    Extended running = base;
    t[0] = Affine::of(running);
    for (std::size_t j = 1; j < t.size(); ++j) {
      running = add(running, twice);
      t[j] = Affine::of(running);
    }
    return t;
  }();
  return table;
}

// h P + s B (h and s below 2^255) with one run of doublings for both: Straus' method over h's
// width-5 and s's width-8 non-adjacent forms, p_table holding P, 3P, ..., 15P. X, Y and Z of
// the result only.
Extended double_scalar_mul_basepoint(const Bytes32& h, const std::array<Cached, 8>& p_table, const Bytes32& s) {
  const std::array<Affine, 64>& base_table = base_odd_multiples();
  const std::array<std::int8_t, 256> h_digits = non_adjacent_form(h, 5);
  const std::array<std::int8_t, 256> s_digits = non_adjacent_form(s, 8);
  int top = 255;
  while (top >= 0 && h_digits[top] == 0 && s_digits[top] == 0) --top;
  Extended acc = Extended::identity();
  for (int i = top; i >= 0; --i) {
    const int dh = h_digits[i], ds = s_digits[i];
    Completed t = double_completed(acc);
    if (dh == 0 && ds == 0) {
      acc = t.projective();
      continue;
    }
    acc = t.extended();
    if (dh != 0) {
      t = dh > 0 ? add_completed(acc, p_table[dh / 2]) : sub_completed(acc, p_table[-dh / 2]);
      acc = ds != 0 ? t.extended() : t.projective();
    }
    if (ds != 0) {
      t = ds > 0 ? add_completed(acc, base_table[ds / 2]) : sub_completed(acc, base_table[-ds / 2]);
      acc = t.projective();
    }
  }
  return acc;
}

}  // namespace

std::optional<Ed25519PublicKey> Ed25519PublicKey::decode(const Bytes32& encoding) {
  if (!is_canonical_y(encoding.data()) || has_small_order_y(encoding.data())) return std::nullopt;
  Extended a;
  if (!decode_point(encoding.data(), a)) return std::nullopt;
  Ed25519PublicKey key;
  key.encoding_ = encoding;
  key.minus_odd_multiples_ = odd_multiples({-a.X, a.Y, a.Z, -a.T});
  return key;
}

// With y = N / D (N = u - 1, D = u + 1), x^2 = (y^2 - 1) / (d y^2 + 1) = U / V for U = N^2 - D^2
// and V = d N^2 + D^2. One inverse square root r of U V D^2 gives both 1 / D = r^2 U V D and a
// root x = r U D. U V D^2 is a square exactly when U / V is, and U = 0 means y = 1 or -1, which
// decode refuses as of small order.
std::optional<Ed25519PublicKey> Ed25519PublicKey::from_montgomery(const Bytes32& u_bytes, bool x_negative) {
  const Fe one = Fe::one();
  const Fe u = Fe::from_bytes(u_bytes);
  const Fe n = u - one;
  const Fe d = u + one;
  if (d.is_zero()) return std::nullopt;
  const Fe nn = n.square();
  const Fe dd = d.square();
  const Fe big_u = nn - dd;
  const Fe big_v = consts::d() * nn + dd;
  if (big_u.is_zero()) return std::nullopt;
  const Fe uv = big_u * big_v;
  const SqrtRatio root = invsqrt(uv * dd);
  if (!root.was_square) return std::nullopt;
  const Fe y = n * (root.root.square() * uv * d);
  Fe x = root.root * big_u * d;

  Bytes32 encoding = y.to_bytes();
  if (x_negative) encoding[31] |= 0x80;
  if (has_small_order_y(encoding.data())) return std::nullopt;
  if (x.is_negative() != x_negative) x = -x;
  Ed25519PublicKey key;
  key.encoding_ = encoding;
  key.minus_odd_multiples_ = odd_multiples({-x, y, one, -(x * y)});
  return key;
}

bool Ed25519PublicKey::verify(const std::array<std::uint8_t, 64>& signature, ByteView message) const {
  const std::uint8_t* r = signature.data();
  const std::uint8_t* s = signature.data() + 32;
  if (!is_canonical_scalar(s) || has_small_order_y(r)) return false;

  const std::array<std::uint8_t, 64> digest = sha512({ByteView(r, 32), encoding_, message});
  Bytes32 h;
  crypto_core_ed25519_scalar_reduce(h.data(), digest.data());
  Bytes32 s_bytes;
  std::copy(s, s + 32, s_bytes.begin());

  const Bytes32 r_check = encode(double_scalar_mul_basepoint(h, minus_odd_multiples_, s_bytes));
  return std::equal(r_check.begin(), r_check.end(), r);
}

bool ed25519_verify(const std::array<std::uint8_t, 64>& signature, ByteView message, const Bytes32& public_key) {
  const std::optional<Ed25519PublicKey> key = Ed25519PublicKey::decode(public_key);
  return key && key->verify(signature, message);
}

}  // namespace platform::signal
