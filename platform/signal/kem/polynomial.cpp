/*
 * Does the arithmetic modulo q = 3329 on 256-coefficient polynomials. To multiply, a caller takes
 * both factors through ntt, combines them with multiply_ntt or sums several products with
 * multiply_ntt_accumulate, and returns through inverse_ntt. Compression comes before byte_encode
 * and decompression after byte_decode, since packing keeps only the low bits of a coefficient. The
 * two samplers turn bytes into reduced polynomials, and sample_ntt's result counts as already
 * transformed. The only shared state is a pair of constant tables built at compile time.
 */
#include "platform/signal/kem/polynomial.hpp"

#include "platform/signal/kem/sha3.hpp"

namespace platform::signal::kem {
namespace {

constexpr std::uint32_t root_of_unity = 17;  // a primitive 256th root of unity modulo q
// 128 * 3303 = 422784 = 127 * 3329 + 1, so multiplying by it divides by 128 modulo q.
constexpr std::uint32_t inverse_of_128 = 3303;

// Mirrors the low seven bits: 1 becomes 64 and 3 becomes 96.
constexpr std::uint32_t bit_reverse_7(std::uint32_t i) {
  std::uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1u) << (6 - b);
  return r;
}

constexpr std::uint32_t power_mod(std::uint32_t base, std::uint32_t exponent) {
  std::uint32_t result = 1;
  for (std::uint32_t e = 0; e < exponent; ++e) result = result * base % modulus;
  return result;
}

// zetas[i] = 17^BitRev7(i); gammas[i] = 17^(2 BitRev7(i) + 1), the roots of the 128 quadratic
// factors X^2 - gamma that multiplication in the transformed domain works modulo.
constexpr std::array<std::uint16_t, 128> make_zetas(bool gammas) {
  std::array<std::uint16_t, 128> table{};
  for (std::uint32_t i = 0; i < 128; ++i) {
    // For i = 1 the exponent is 64 for a zeta and 129 for a gamma.
    std::uint32_t e = gammas ? 2 * bit_reverse_7(i) + 1 : bit_reverse_7(i);
    table[i] = static_cast<std::uint16_t>(power_mod(root_of_unity, e));
  }
  return table;
}
constexpr auto zetas = make_zetas(false);
constexpr auto gammas = make_zetas(true);

// Reduction by a constant divisor compiles to a multiplication: no data-dependent timing.
constexpr std::uint16_t reduce(std::uint32_t x) { return static_cast<std::uint16_t>(x % modulus); }

// x - q when x >= q, for x < 2q, without a branch.
constexpr std::uint16_t subtract_q_if_needed(std::uint32_t x) {
  // For x = 3328 the subtraction wraps to 2^32 - 1, the top bit makes the mask all ones, and
  // adding q back gives 3328. For x = 3330 the mask is zero and 1 remains.
  std::uint32_t t = x - modulus;
  std::uint32_t negative = 0u - (t >> 31);  // all ones when x < q
  return static_cast<std::uint16_t>(t + (modulus & negative));
}

}  // namespace

Poly poly_add(const Poly& a, const Poly& b) {
  Poly r;
  for (int i = 0; i < poly_degree; ++i) r[i] = subtract_q_if_needed(std::uint32_t{a[i]} + b[i]);
  return r;
}

Poly poly_sub(const Poly& a, const Poly& b) {
  Poly r;
  // Adding q first keeps the unsigned value from wrapping: 0 - 1 gives 3328, and 5 - 5 gives 3329,
  // which is reduced to 0.
  for (int i = 0; i < poly_degree; ++i) r[i] = subtract_q_if_needed(std::uint32_t{a[i]} + modulus - b[i]);
  return r;
}

void ntt(Poly& f) {
  // Starts at 1 because zetas[0] is just 17^0; the layers use 1 + 2 + ... + 64 = 127 factors,
  // ending at zetas[127].
  int k = 1;
  // Stops at pairs, not single coefficients: q - 1 = 2^8 * 13, so there is no 512th root of unity
  // to split the quadratic factors further.
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < poly_degree; start += 2 * len) {
      std::uint32_t zeta = zetas[k++];
      for (int j = start; j < start + len; ++j) {
        std::uint32_t t = reduce(zeta * f[j + len]);
        // The upper half must be written first, since both results need the old f[j].
        f[j + len] = subtract_q_if_needed(std::uint32_t{f[j]} + modulus - t);
        f[j] = subtract_q_if_needed(std::uint32_t{f[j]} + t);
      }
    }
  }
}

void inverse_ntt(Poly& f) {
  // Undoes the layers of ntt in reverse, so the zetas are taken from 127 down to 1.
  int k = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < poly_degree; start += 2 * len) {
      std::uint32_t zeta = zetas[k--];
      for (int j = start; j < start + len; ++j) {
        std::uint32_t t = f[j];
        f[j] = subtract_q_if_needed(t + f[j + len]);
        // Taking upper minus lower, the opposite of the forward order, supplies the sign that lets
        // the same zetas serve as inverses. The factor is at most 6657, so the product fits 32
        // bits.
        f[j + len] = reduce(zeta * (f[j + len] + modulus - t));
      }
    }
  }
  // Each of the seven layers leaves the values doubled, 2^7 = 128 in total, which this removes.
  for (auto& c : f) c = reduce(c * inverse_of_128);
}

void multiply_ntt_accumulate(Poly& acc, const Poly& a, const Poly& b) {
  for (int i = 0; i < 128; ++i) {
    std::uint32_t a0 = a[2 * i], a1 = a[2 * i + 1], b0 = b[2 * i], b1 = b[2 * i + 1];
    // Since X^2 equals gamma here, a1 * b1 folds into the constant term. It is reduced before the
    // multiplication by gamma because a product of three coefficients could exceed 32 bits.
    std::uint32_t c0 = reduce(a0 * b0 + reduce(a1 * b1) * std::uint32_t{gammas[i]});
    std::uint32_t c1 = reduce(a0 * b1 + a1 * b0);
    // Relies on acc already being reduced; a single subtraction corrects only sums below 2q.
    acc[2 * i] = subtract_q_if_needed(acc[2 * i] + c0);
    acc[2 * i + 1] = subtract_q_if_needed(acc[2 * i + 1] + c1);
  }
}

Poly multiply_ntt(const Poly& a, const Poly& b) {
  Poly r{};
  multiply_ntt_accumulate(r, a, b);
  return r;
}

void compress(Poly& f, int bits) {
  const std::uint32_t mask = (1u << bits) - 1;
  for (auto& c : f) {
    // round(2^bits * c / q), by a constant division.
    std::uint32_t scaled = (std::uint32_t{c} << bits) + modulus / 2;
    // The mask wraps values that round up to 2^bits: with 10 bits, 3328 scales to 1024 and becomes
    // 0, its neighbour modulo q.
    c = static_cast<std::uint16_t>((scaled / modulus) & mask);
  }
}

void decompress(Poly& f, int bits) {
  // Adding half the divisor rounds to nearest: with 1 bit, the value 1 becomes (3329 + 1) / 2 =
  // 1665. The input must be below 2^bits for the result to stay below q.
  for (auto& c : f) c = static_cast<std::uint16_t>((std::uint32_t{c} * modulus + (1u << (bits - 1))) >> bits);
}

void byte_encode(const Poly& f, int bits, std::span<std::uint8_t> out) {
  std::uint32_t buffer = 0;
  int buffered = 0;
  std::size_t o = 0;
  for (std::uint32_t c : f) {
    buffer |= (c & ((1u << bits) - 1)) << buffered;
    buffered += bits;
    // Fewer than 8 bits carry over to the next coefficient, and 256 * bits is a multiple of 8, so
    // nothing is left to flush at the end.
    while (buffered >= 8) {
      out[o++] = static_cast<std::uint8_t>(buffer);
      buffer >>= 8;
      buffered -= 8;
    }
  }
}

Poly byte_decode(std::span<const std::uint8_t> in, int bits) {
  Poly f;
  std::uint32_t buffer = 0;
  int buffered = 0;
  std::size_t i = 0;
  for (auto& c : f) {
    // With 10 bits, the first coefficient reads two bytes and leaves 6 bits for the second. The
    // length of `in` isn't checked, so it must hold the whole encoding.
    while (buffered < bits) {
      buffer |= std::uint32_t{in[i++]} << buffered;
      buffered += 8;
    }
    std::uint32_t value = buffer & ((1u << bits) - 1);
    buffer >>= bits;
    buffered -= bits;
    // One subtraction is enough, as 12-bit values are below 2q: 4095 becomes 766.
    c = bits == 12 ? subtract_q_if_needed(value) : static_cast<std::uint16_t>(value);
  }
  return f;
}

Poly sample_cbd(std::span<const std::uint8_t> bytes, int eta) {
  Poly f;
  auto bit = [&](int index) { return std::uint32_t{bytes[index / 8]} >> (index % 8) & 1u; };
  for (int i = 0; i < poly_degree; ++i) {
    std::uint32_t x = 0, y = 0;
    for (int j = 0; j < eta; ++j) {
      x += bit(2 * i * eta + j);
      y += bit(2 * i * eta + eta + j);
    }
    // The difference lies in [-eta, eta] and is stored modulo q. With eta = 2, the low nibble 0011
    // gives 2 and 0100 gives -1, stored as 3328.
    f[i] = subtract_q_if_needed(x + modulus - y);
  }
  return f;
}

std::expected<Poly, Sha3Failure> sample_ntt(std::span<const std::uint8_t, 32> seed, std::uint8_t first,
                                            std::uint8_t second) {
  const std::uint8_t index[2] = {first, second};
  // Four SHAKE128 blocks give 448 candidates, of which about 364 are accepted: enough nearly always.
  auto stream = Shake128Stream::open({seed, index}, 4 * 168);
  if (!stream) return std::unexpected(stream.error());
  Poly f;
  int count = 0;
  while (count < poly_degree) {
    std::uint8_t b[3];
    if (auto read = stream->read(b); !read) return std::unexpected(read.error());
    // Three bytes make two 12-bit candidates: 01 FD 0C gives 0xD01 = 3329, which is rejected, and
    // 0x0CF = 207, which is kept.
    std::uint32_t d1 = b[0] | (std::uint32_t{b[1]} & 0x0f) << 8;
    std::uint32_t d2 = b[1] >> 4 | std::uint32_t{b[2]} << 4;
    if (d1 < modulus) f[count++] = static_cast<std::uint16_t>(d1);
    // The count is tested again because d1 may just have filled the last place.
    if (d2 < modulus && count < poly_degree) f[count++] = static_cast<std::uint16_t>(d2);
  }
  return f;
}

}  // namespace platform::signal::kem
