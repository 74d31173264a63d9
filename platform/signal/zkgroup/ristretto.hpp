#pragma once
// Ristretto255 group elements and scalars as the group credentials use them (over libsodium),
// the 16-byte encoding of points and its inverse, and the inverse of the Elligator map.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/signal/bytes.hpp"
#include "platform/signal/edwards25519.hpp"
#include "platform/signal/error.hpp"

namespace platform::signal::zkgroup {

class Scalar {
 public:
  Scalar() = default;  // zero
  static Scalar from_u64(std::uint64_t value);
  // Fails unless the 32 little-endian bytes are below the group order.
  static Result<Scalar> from_canonical(ByteView bytes);
  // 64 little-endian bytes reduced modulo the group order.
  static Scalar from_wide(ByteView bytes64);

  const std::array<std::uint8_t, 32>& bytes() const { return b_; }
  friend Scalar operator+(const Scalar& a, const Scalar& b);
  friend Scalar operator-(const Scalar& a, const Scalar& b);
  friend Scalar operator*(const Scalar& a, const Scalar& b);
  Scalar operator-() const;
  // The inverse; zero has none.
  std::optional<Scalar> invert() const;
  bool operator==(const Scalar&) const = default;
  // Overwrites a secret scalar with zero.
  void wipe() { secure_wipe(b_); }

 private:
  std::array<std::uint8_t, 32> b_{};
};

class Point;
namespace edwards {
using ::platform::signal::edwards25519::Extended;
Point encode(const Extended& p);
}  // namespace edwards

class Point {
 public:
  Point() = default;  // the identity
  static const Point& base();
  // Fails unless the bytes are a canonical Ristretto255 encoding (the identity included).
  static Result<Point> decode(ByteView bytes);
  // Two Elligator maps of 32 bytes each, summed.
  static Point from_uniform(ByteView bytes64);
  // One Elligator map of 32 bytes (bit 255 ignored).
  static Point map(ByteView bytes32);

  const std::array<std::uint8_t, 32>& bytes() const { return b_; }
  bool is_identity() const { return b_ == std::array<std::uint8_t, 32>{}; }

  friend Point operator+(const Point& a, const Point& b);
  friend Point operator-(const Point& a, const Point& b);
  friend Point operator*(const Scalar& k, const Point& p);
  Point operator-() const { return Point{} - *this; }
  bool operator==(const Point&) const = default;

 private:
  friend Point edwards::encode(const edwards::Extended& p);
  // An encoding the curve arithmetic has just made canonical.
  static Point from_encoding(const std::array<std::uint8_t, 32>& bytes) {
    Point p;
    p.b_ = bytes;
    return p;
  }

  std::array<std::uint8_t, 32> b_{};
};

// The sum of scalars[i] * points[i], in time that depends on the scalars: only for public
// scalars (proof verification).
Point multiscalar_mul_vartime(const std::vector<Scalar>& scalars, const std::vector<Point>& points);

// The same sum in time that does not depend on the scalars (secret scalars).
Point multiscalar_mul(const std::vector<Scalar>& scalars, const std::vector<Point>& points);

// The 16-byte encoding of a point: a point whose Elligator preimage carries the bytes.
Point lizard_encode(const std::array<std::uint8_t, 16>& data);
// The 16 bytes a point carries, or nothing when none or several preimages qualify.
std::optional<std::array<std::uint8_t, 16>> lizard_decode(const Point& point);

// The non-negative Elligator preimages of a point, as canonical encodings (up to 8; undefined
// candidates are left out).
std::array<std::optional<std::array<std::uint8_t, 32>>, 8> map_inverse_nonnegative(const Point& point);

}  // namespace platform::signal::zkgroup
