#pragma once
// Arithmetic modulo 2^255 - 19 for the Ristretto255 operations libsodium does not expose:
// decoding a point to coordinates, and the inverse of the Elligator map (16-byte encodings of
// points and profile-key recovery).

#include <array>
#include <cstdint>

namespace platform::signal::zkgroup {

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

 private:
  void carry();
  std::uint64_t v_[5]{};
};

struct SqrtRatio {
  bool was_square;
  Fe root;
};
// The non-negative square root of u/v, or of i*u/v when u/v is not a square.
SqrtRatio sqrt_ratio_m1(const Fe& u, const Fe& v);
inline SqrtRatio invsqrt(const Fe& x) { return sqrt_ratio_m1(Fe::one(), x); }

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

}  // namespace platform::signal::zkgroup
