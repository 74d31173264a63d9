#pragma once
// The erasure code the post-quantum ratchet sends its large values with, 32 bytes per message.
//
// A payload of L bytes (a multiple of 32) is read as L/2 big-endian 16-bit values; value j is
// the point (j / 16, v_j) of polynomial j % 16 over GF(2^16) (modulus x^16 + x^12 + x^3 + x + 1).
// Each of the 16 polynomials has N = L/32 points and degree below N. Chunk i is the 16 values
// P_0(i) ... P_15(i), big-endian: chunks 0 … N-1 are the payload itself, later ones parity. Any N
// distinct chunks give the payload back.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/signal/bytes.hpp"

namespace platform::signal::spqr {

inline constexpr std::size_t kChunkSize = 32;
inline constexpr std::size_t kPolynomials = 16;
using Chunk = std::array<std::uint8_t, kChunkSize>;

namespace gf16 {
std::uint16_t mul(std::uint16_t a, std::uint16_t b);
std::uint16_t inv(std::uint16_t a);  // inv(0) is 0
}  // namespace gf16

class Encoder {
 public:
  // `payload` must be a non-empty multiple of 32 bytes.
  static Encoder over(ByteView payload);

  // The chunk with the next index (counting on from 0; the index wraps at 65536) and its index.
  std::pair<std::uint16_t, Chunk> next_chunk();
  Chunk chunk(std::uint16_t index);

  std::uint32_t next_index() const { return next_index_; }
  std::size_t points() const { return n_; }

  // The stored form: either the 16 lists of values at x = 0 … N-1 (while only systematic chunks
  // were sent) or the 16 lists of coefficients (constant term first), each big-endian 16-bit.
  bool has_coefficients() const { return !coefficients_.empty(); }
  std::vector<Bytes> value_lists() const;
  std::vector<Bytes> coefficient_lists() const;
  // Rebuilds an encoder from its stored form; nothing when the lists are malformed.
  static std::optional<Encoder> from_lists(std::uint32_t next_index, const std::vector<Bytes>& lists,
                                           bool coefficients);

 private:
  void ensure_coefficients();
  std::size_t n_ = 0;
  std::uint32_t next_index_ = 0;
  std::vector<std::uint16_t> values_;        // [p * n + x], empty once coefficients exist
  std::vector<std::uint16_t> coefficients_;  // [p * n + degree]
};

class Decoder {
 public:
  // A decoder for a payload of `payload_size` bytes (a non-empty multiple of 32).
  static Decoder for_size(std::size_t payload_size);

  // Adds a chunk. A repeated index replaces the chunk held for it (as the reference library
  // does: checked by interop); beyond N points only indices below N are kept, so a decoder never
  // holds more than 2N points.
  void add(std::uint16_t index, const Chunk& chunk);
  bool complete() const { return points_.size() >= n_; }
  // The payload, once complete.
  std::optional<Bytes> decoded() const;

  std::size_t payload_size() const { return n_ * kChunkSize; }
  // The stored form: per polynomial, its points (BE16 x, BE16 y) in increasing x.
  std::vector<Bytes> point_lists() const;
  static std::optional<Decoder> from_lists(std::size_t points_needed, const std::vector<Bytes>& lists);

 private:
  std::size_t n_ = 0;
  struct Point {
    std::uint16_t x;
    std::array<std::uint16_t, kPolynomials> y;
  };
  std::vector<Point> points_;  // increasing x
};

}  // namespace platform::signal::spqr
