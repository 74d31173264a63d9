/*
 * Checks the KEM's polynomial arithmetic against answers that are slow but simple, or known in
 * advance. The transform is compared with a schoolbook ring product, compression with its rounding
 * bound, byte encoding with its own inverse, and the samplers with their output ranges. Random
 * inputs come from generators with fixed seeds, so a failure repeats with the same data.
 */
#include "platform/signal/kem/polynomial.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace platform::signal::kem {
namespace {

Poly random_poly(std::mt19937& rng) {
  Poly f;
  for (auto& c : f) c = static_cast<std::uint16_t>(rng() % modulus);
  return f;
}

// Multiplication in Z_q[X]/(X^256 + 1) the slow way: X^256 wraps around to -1.
Poly schoolbook_product(const Poly& a, const Poly& b) {
  // Sums are signed because wrapped terms are subtracted, and 64 bits wide so that 256 products of
  // 16-bit values fit without reduction along the way.
  std::vector<std::int64_t> acc(poly_degree, 0);
  for (int i = 0; i < poly_degree; ++i) {
    for (int j = 0; j < poly_degree; ++j) {
      std::int64_t term = std::int64_t{a[i]} * b[j];
      if (i + j < poly_degree)
        acc[i + j] += term;
      else
        acc[i + j - poly_degree] -= term;
    }
  }
  Poly r;
  // The remainder of a negative sum is negative, so the modulus is added and the result reduced
  // again: with q = 3329, -1 becomes 3328.
  for (int i = 0; i < poly_degree; ++i) r[i] = static_cast<std::uint16_t>(((acc[i] % modulus) + modulus) % modulus);
  return r;
}

TEST(Polynomial, TransformRoundTripsAndMultipliesLikeTheRing) {
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    const Poly a = random_poly(rng), b = random_poly(rng);
    Poly a_hat = a, b_hat = b;
    ntt(a_hat);
    ntt(b_hat);

    // Inverts a copy, because a_hat is still needed in transformed form for the product below.
    Poly back = a_hat;
    inverse_ntt(back);
    EXPECT_EQ(back, a);

    Poly product = multiply_ntt(a_hat, b_hat);
    inverse_ntt(product);
    EXPECT_EQ(product, schoolbook_product(a, b));
  }
}

TEST(Polynomial, CompressionLosesAtMostHalfAStep) {
  for (int bits : {1, 4, 5, 10, 11}) {
    // The rounding error bound: round(q / 2^(bits + 1)).
    const int bound = static_cast<int>((modulus + (1u << bits)) >> (bits + 1));
    for (std::uint32_t x = 0; x < modulus; x += 1) {
      Poly f{};
      f[0] = static_cast<std::uint16_t>(x);
      compress(f, bits);
      ASSERT_LT(f[0], 1u << bits);
      decompress(f, bits);
      int error = static_cast<int>(f[0]) - static_cast<int>(x);
      // The error is a distance around the circle modulo q. With 1 bit, x = 3328 rounds up and
      // wraps to 0, so the raw error of -3328 becomes 1.
      if (error > static_cast<int>(modulus) / 2) error -= modulus;
      if (error < -static_cast<int>(modulus) / 2) error += modulus;
      ASSERT_LE(std::abs(error), bound) << "bits " << bits << " x " << x;
    }
  }
}

TEST(Polynomial, ByteEncodingRoundTrips) {
  std::mt19937 rng(11);
  for (int bits : {1, 5, 11, 12}) {
    Poly f;
    // Twelve bits can hold values up to 4095, but decoding reduces them, so only coefficients
    // below q can round-trip at that width.
    for (auto& c : f) c = static_cast<std::uint16_t>(rng() % (bits == 12 ? modulus : 1u << bits));
    std::vector<std::uint8_t> bytes(encoded_poly_size(bits));
    byte_encode(f, bits, bytes);
    EXPECT_EQ(byte_decode(bytes, bits), f) << bits;
  }
}

TEST(Polynomial, TwelveBitDecodingReducesModuloQ) {
  std::vector<std::uint8_t> bytes(encoded_poly_size(12), 0xff);  // every value 4095
  for (auto c : byte_decode(bytes, 12)) EXPECT_EQ(c, 4095 - modulus);
}

TEST(Polynomial, BinomialSamplesStayWithinEta) {
  std::mt19937 rng(3);
  std::vector<std::uint8_t> bytes(128);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  // Negative samples are stored as residues, -1 as q - 1 and -2 as q - 2, hence the two accepted
  // ranges.
  for (auto c : sample_cbd(bytes, 2)) EXPECT_TRUE(c <= 2 || c >= modulus - 2) << c;
  std::fill(bytes.begin(), bytes.end(), 0x33);  // x = 2, y = 0 for every coefficient
  for (auto c : sample_cbd(bytes, 2)) EXPECT_EQ(c, 2);
}

TEST(Polynomial, UniformSamplingIsBelowQAndSeeded) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 1;
  const Poly a = sample_ntt(seed, 0, 1).value();
  for (auto c : a) EXPECT_LT(c, modulus);
  EXPECT_EQ(sample_ntt(seed, 0, 1), a);
  EXPECT_NE(sample_ntt(seed, 1, 0), a);
}

}  // namespace
}  // namespace platform::signal::kem
