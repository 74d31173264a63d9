#include "platform/signal/edwards25519.hpp"

namespace platform::signal::edwards25519 {

namespace {

const Fe& two_d() {
  static const Fe v = consts::d() + consts::d();
  return v;
}

}  // namespace

// Its coordinates go into products only.
Cached Cached::of(const Extended& p) {
  return {sum_for_product(p.Y, p.X), difference_for_product(p.Y, p.X), sum_for_product(p.Z, p.Z), p.T * two_d()};
}

void Cached::cmov(const Cached& other, std::uint64_t mask) {
  y_plus_x.cmov(other.y_plus_x, mask);
  y_minus_x.cmov(other.y_minus_x, mask);
  z2.cmov(other.z2, mask);
  t2d.cmov(other.t2d, mask);
}

void Cached::cneg(std::uint64_t mask) {
  Fe swapped_plus = y_minus_x, swapped_minus = y_plus_x, negated = -t2d;
  y_plus_x.cmov(swapped_plus, mask);
  y_minus_x.cmov(swapped_minus, mask);
  t2d.cmov(negated, mask);
}

Affine Affine::of(const Extended& p) {
  const Fe z_inv = p.Z.invert();
  const Fe x = p.X * z_inv;
  const Fe y = p.Y * z_inv;
  return {y + x, y - x, x * y * two_d()};
}

Extended double_times(const Extended& p, int k) {
  Extended r = p;
  for (int i = 1; i < k; ++i) r = double_completed(r).projective();
  return double_completed(r).extended();
}

std::array<Cached, 8> odd_multiples(const Extended& p) {
  std::array<Cached, 8> table;
  table[0] = Cached::of(p);
  const Cached twice = Cached::of(double_completed(p).extended());
  Extended running = p;
  for (int j = 1; j < 8; ++j) {
    running = add(running, twice);
    table[j] = Cached::of(running);
  }
  return table;
}

// Walks k from the bottom with a running carry: at an odd window of w bits it emits the window
// as a digit in (-2^(w-1), 2^(w-1)), carrying 2^w into the bits above when it took the window's
// value minus 2^w, and skips the w - 1 bits the digit's choice made zero.
std::array<std::int8_t, 256> non_adjacent_form(const std::array<std::uint8_t, 32>& k, int width) {
  std::uint64_t limbs[5] = {};
  for (int i = 0; i < 32; ++i) limbs[i / 8] |= static_cast<std::uint64_t>(k[i]) << (8 * (i % 8));
  const std::uint64_t window_size = std::uint64_t{1} << width;
  const std::uint64_t window_mask = window_size - 1;
  std::array<std::int8_t, 256> digits{};
  std::uint64_t carry = 0;
  int pos = 0;
  while (pos < 256) {
    const int limb = pos / 64, bit = pos % 64;
    std::uint64_t bits = limbs[limb] >> bit;
    if (bit + width > 64) bits |= limbs[limb + 1] << (64 - bit);
    const std::uint64_t window = carry + (bits & window_mask);
    if ((window & 1) == 0) {
      // The carry stays as it is: with a carry the bit here was one, and one plus one moves
      // the carry a place up; without one the bit was zero.
      ++pos;
      continue;
    }
    if (window < window_size / 2) {
      carry = 0;
      digits[pos] = static_cast<std::int8_t>(window);
    } else {
      carry = 1;
      digits[pos] =
          static_cast<std::int8_t>(static_cast<std::int64_t>(window) - static_cast<std::int64_t>(window_size));
    }
    pos += width;
  }
  return digits;
}

}  // namespace platform::signal::edwards25519
