/*
 * Splits a payload into 32-byte chunks and rebuilds it from enough of them, by polynomial
 * arithmetic over GF(2^16). Encoder first holds the payload as point values and serves the leading
 * chunks straight from them; a later index makes it interpolate coefficients, and from then on
 * chunks are evaluations. Decoder keeps received points sorted by index and, once it has enough,
 * copies the values it holds and interpolates the missing ones. Both can be stored as sixteen
 * lists and rebuilt through from_lists.
 */
#include "platform/signal/spqr/erasure.hpp"

#include <algorithm>

namespace platform::signal::spqr {

namespace gf16 {

std::uint16_t mul(std::uint16_t a, std::uint16_t b) {
  std::uint32_t r = 0;
  // Each set bit of b adds a shifted copy of a. 0u - bit is all ones or all zeros, so a term is
  // kept or dropped without a branch.
  for (int i = 0; i < 16; ++i) r ^= (std::uint32_t{a} << i) & (0u - ((std::uint32_t{b} >> i) & 1u));
  // Works from the top bit down, because folding one bit can set lower ones that are still above
  // bit 15. For example, 0x8000 times 2 gives 0x10000, which reduces to 0x100B.
  for (int bit = 30; bit >= 16; --bit) r ^= (0x1100Bu << (bit - 16)) & (0u - ((r >> bit) & 1u));
  return static_cast<std::uint16_t>(r);
}

std::uint16_t inv(std::uint16_t a) {
  // a^(2^16 - 2) by square and multiply.
  std::uint16_t result = 1, base = a;
  // For nonzero a, a^65535 is 1, so a^65534 is its inverse; zero stays zero.
  for (std::uint32_t e = 0xfffe; e != 0; e >>= 1) {
    if (e & 1) result = mul(result, base);
    base = mul(base, base);
  }
  return result;
}

}  // namespace gf16

namespace {

std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void write_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// Coefficients (constant term first) of the polynomial of degree < n through (xs[j], ys[j]).
std::vector<std::uint16_t> interpolate(const std::vector<std::uint16_t>& xs, const std::uint16_t* ys) {
  const std::size_t n = xs.size();
  // master(x) = prod (x + xs[j]); subtraction is addition in characteristic 2.
  std::vector<std::uint16_t> master(n + 1, 0);
  master[0] = 1;
  for (std::size_t j = 0; j < n; ++j) {
    // Runs downwards so that master[d - 1] still holds its value from before this factor.
    for (std::size_t d = j + 1; d > 0; --d)
      master[d] = static_cast<std::uint16_t>(master[d - 1] ^ gf16::mul(master[d], xs[j]));
    master[0] = gf16::mul(master[0], xs[j]);
  }
  std::vector<std::uint16_t> result(n, 0), basis(n);
  for (std::size_t j = 0; j < n; ++j) {
    // basis = master / (x + xs[j]) by synthetic division, highest degree first.
    std::uint16_t carry = 0;
    // xs[j] is a root of master, so there is no remainder to keep. For xs {0, 1}, master is x^2 +
    // x, and j = 1 leaves the basis x.
    for (std::size_t d = n; d > 0; --d) {
      carry = static_cast<std::uint16_t>(master[d] ^ gf16::mul(carry, xs[j]));
      basis[d - 1] = carry;
    }
    std::uint16_t at = 0;
    for (std::size_t d = n; d > 0; --d) at = static_cast<std::uint16_t>(gf16::mul(at, xs[j]) ^ basis[d - 1]);
    // Scales the basis to equal ys[j] at xs[j]; it is already zero at the other points. The xs
    // must be distinct, or at would be 0 and have no inverse.
    const std::uint16_t scale = gf16::mul(ys[j], gf16::inv(at));
    for (std::size_t d = 0; d < n; ++d) result[d] ^= gf16::mul(scale, basis[d]);
  }
  return result;
}

std::uint16_t evaluate(const std::uint16_t* coefficients, std::size_t n, std::uint16_t x) {
  std::uint16_t acc = 0;
  for (std::size_t d = n; d > 0; --d) acc = static_cast<std::uint16_t>(gf16::mul(acc, x) ^ coefficients[d - 1]);
  return acc;
}

}  // namespace

Encoder Encoder::over(ByteView payload) {
  Encoder e;
  e.n_ = payload.size() / kChunkSize;
  e.values_.resize(kPolynomials * e.n_);
  for (std::size_t j = 0; j < payload.size() / 2; ++j) {
    // In a 64-byte payload n_ is 2, and value 17 (bytes 34 and 35) goes to polynomial 1 at x = 1,
    // which is slot 3.
    e.values_[(j % kPolynomials) * e.n_ + j / kPolynomials] = read_be16(payload.data() + 2 * j);
  }
  return e;
}

void Encoder::ensure_coefficients() {
  // The switch is one-way: filled coefficients mark it as done and values_ is emptied, so
  // value_lists() is for the time before it and coefficient_lists() for the time after.
  if (!coefficients_.empty()) return;
  std::vector<std::uint16_t> xs(n_);
  for (std::size_t x = 0; x < n_; ++x) xs[x] = static_cast<std::uint16_t>(x);
  coefficients_.reserve(kPolynomials * n_);
  for (std::size_t p = 0; p < kPolynomials; ++p) {
    auto c = interpolate(xs, values_.data() + p * n_);
    coefficients_.insert(coefficients_.end(), c.begin(), c.end());
  }
  values_.clear();
}

Chunk Encoder::chunk(std::uint16_t index) {
  Chunk out;
  // Once values_ is emptied, an index below n_ is evaluated too, with the same result, because the
  // polynomials pass through the payload values.
  if (index < n_ && coefficients_.empty()) {
    for (std::size_t p = 0; p < kPolynomials; ++p) write_be16(out.data() + 2 * p, values_[p * n_ + index]);
    return out;
  }
  ensure_coefficients();
  for (std::size_t p = 0; p < kPolynomials; ++p) {
    write_be16(out.data() + 2 * p, evaluate(coefficients_.data() + p * n_, n_, index));
  }
  return out;
}

std::pair<std::uint16_t, Chunk> Encoder::next_chunk() {
  // The count goes on in 32 bits while the cast wraps the index, so count 65536 yields chunk 0
  // again.
  const auto index = static_cast<std::uint16_t>(next_index_);
  next_index_ += 1;
  return {index, chunk(index)};
}

std::vector<Bytes> Encoder::value_lists() const {
  std::vector<Bytes> lists(kPolynomials, Bytes(2 * n_));
  for (std::size_t p = 0; p < kPolynomials; ++p) {
    for (std::size_t x = 0; x < n_; ++x) write_be16(lists[p].data() + 2 * x, values_[p * n_ + x]);
  }
  return lists;
}

std::vector<Bytes> Encoder::coefficient_lists() const {
  std::vector<Bytes> lists(kPolynomials, Bytes(2 * n_));
  for (std::size_t p = 0; p < kPolynomials; ++p) {
    for (std::size_t d = 0; d < n_; ++d) write_be16(lists[p].data() + 2 * d, coefficients_[p * n_ + d]);
  }
  return lists;
}

std::optional<Encoder> Encoder::from_lists(std::uint32_t next_index, const std::vector<Bytes>& lists,
                                           bool coefficients) {
  if (lists.size() != kPolynomials) return std::nullopt;
  const std::size_t bytes = lists[0].size();
  if (bytes == 0 || bytes % 2 != 0) return std::nullopt;
  Encoder e;
  e.n_ = bytes / 2;
  e.next_index_ = next_index;
  auto& target = coefficients ? e.coefficients_ : e.values_;
  target.resize(kPolynomials * e.n_);
  for (std::size_t p = 0; p < kPolynomials; ++p) {
    if (lists[p].size() != bytes) return std::nullopt;
    for (std::size_t i = 0; i < e.n_; ++i) target[p * e.n_ + i] = read_be16(lists[p].data() + 2 * i);
  }
  return e;
}

Decoder Decoder::for_size(std::size_t payload_size) {
  Decoder d;
  d.n_ = payload_size / kChunkSize;
  return d;
}

void Decoder::add(std::uint16_t index, const Chunk& chunk) {
  auto it =
      std::lower_bound(points_.begin(), points_.end(), index, [](const Point& p, std::uint16_t x) { return p.x < x; });
  Point point{index, {}};
  for (std::size_t p = 0; p < kPolynomials; ++p) point.y[p] = read_be16(chunk.data() + 2 * p);
  if (it != points_.end() && it->x == index) {
    *it = point;
    return;
  }
  // With n_ = 2 and points at 5 and 7, index 9 is dropped but index 0 is still stored: decoded()
  // takes the smallest x and can copy that chunk directly.
  if (points_.size() >= n_ && index >= n_) return;
  points_.insert(it, point);
}

std::optional<Bytes> Decoder::decoded() const {
  if (!complete()) return std::nullopt;
  Bytes out(n_ * kChunkSize);
  auto put = [&](std::size_t x, std::size_t p, std::uint16_t v) {
    write_be16(out.data() + 2 * (x * kPolynomials + p), v);
  };
  // The N points of smallest x.
  std::vector<std::uint16_t> xs(n_);
  for (std::size_t j = 0; j < n_; ++j) xs[j] = points_[j].x;
  // n_ distinct sorted indices below n_ can only be 0 to n_ - 1, so point j is chunk j.
  if (xs.back() < n_) {  // exactly the systematic chunks
    for (std::size_t j = 0; j < n_; ++j)
      for (std::size_t p = 0; p < kPolynomials; ++p) put(j, p, points_[j].y[p]);
    return out;
  }
  // Lagrange weights: w_j(t) = prod_{m != j} (t + x_m) / (x_j + x_m).
  std::vector<std::uint16_t> inverse_denominators(n_);
  // The denominators depend only on the held x values, so they are inverted once and reused for
  // each missing t.
  for (std::size_t j = 0; j < n_; ++j) {
    std::uint16_t d = 1;
    for (std::size_t m = 0; m < n_; ++m)
      if (m != j) d = gf16::mul(d, static_cast<std::uint16_t>(xs[j] ^ xs[m]));
    inverse_denominators[j] = gf16::inv(d);
  }
  std::vector<std::uint16_t> weights(n_);
  for (std::size_t t = 0; t < n_; ++t) {
    auto known = std::find(xs.begin(), xs.end(), static_cast<std::uint16_t>(t));
    if (known != xs.end()) {
      const auto& point = points_[static_cast<std::size_t>(known - xs.begin())];
      for (std::size_t p = 0; p < kPolynomials; ++p) put(t, p, point.y[p]);
      continue;
    }
    // For points at x = 0 and 3 and t = 1, the weights are 2/3 and 1/3 in the field, which add to
    // 1. They depend only on x, so the sixteen polynomials share them.
    for (std::size_t j = 0; j < n_; ++j) {
      std::uint16_t w = inverse_denominators[j];
      for (std::size_t m = 0; m < n_; ++m)
        if (m != j) w = gf16::mul(w, static_cast<std::uint16_t>(t ^ xs[m]));
      weights[j] = w;
    }
    for (std::size_t p = 0; p < kPolynomials; ++p) {
      std::uint16_t v = 0;
      for (std::size_t j = 0; j < n_; ++j) v ^= gf16::mul(weights[j], points_[j].y[p]);
      put(t, p, v);
    }
  }
  return out;
}

std::vector<Bytes> Decoder::point_lists() const {
  std::vector<Bytes> lists(kPolynomials, Bytes(4 * points_.size()));
  for (std::size_t p = 0; p < kPolynomials; ++p) {
    for (std::size_t j = 0; j < points_.size(); ++j) {
      write_be16(lists[p].data() + 4 * j, points_[j].x);
      write_be16(lists[p].data() + 4 * j + 2, points_[j].y[p]);
    }
  }
  return lists;
}

std::optional<Decoder> Decoder::from_lists(std::size_t points_needed, const std::vector<Bytes>& lists) {
  // points_needed counts 16-bit values, not chunks: 32 means a 64-byte payload and n_ = 2.
  if (points_needed == 0 || points_needed % kPolynomials != 0 || points_needed > 65536) return std::nullopt;
  Decoder d = for_size(points_needed * 2);
  if (lists.empty()) return d;
  if (lists.size() != kPolynomials) return std::nullopt;
  const std::size_t bytes = lists[0].size();
  if (bytes % 4 != 0 || bytes / 4 > 2 * d.n_) return std::nullopt;
  for (std::size_t j = 0; j < bytes / 4; ++j) {
    Point point{read_be16(lists[0].data() + 4 * j), {}};
    // The binary search in add() and the choice of points in decoded() rely on strictly increasing
    // x.
    if (!d.points_.empty() && point.x <= d.points_.back().x) return std::nullopt;
    for (std::size_t p = 0; p < kPolynomials; ++p) {
      // The size is compared first to keep the read in bounds. Each list repeats the x values, and
      // they must agree.
      if (lists[p].size() != bytes || read_be16(lists[p].data() + 4 * j) != point.x) return std::nullopt;
      point.y[p] = read_be16(lists[p].data() + 4 * j + 2);
    }
    d.points_.push_back(point);
  }
  return d;
}

}  // namespace platform::signal::spqr
