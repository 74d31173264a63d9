#pragma once
// Polynomials of Z_q[X]/(X^256 + 1), q = 3329, and the operations the lattice KEM performs on
// them: the number-theoretic transform, multiplication in the transformed domain, compression,
// the bit-packing byte encodings and the two samplers. Coefficients are kept reduced to [0, q).
// Nothing here branches on or indexes memory by a coefficient, since coefficients may be secret
// (the uniform sampler's rejection depends only on public seed bytes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/signal/kem/sha3.hpp"

namespace platform::signal::kem {

inline constexpr int poly_degree = 256;
inline constexpr std::uint32_t modulus = 3329;

using Poly = std::array<std::uint16_t, poly_degree>;

// Bytes needed by the d-bit encoding of one polynomial.
constexpr std::size_t encoded_poly_size(int bits) { return static_cast<std::size_t>(poly_degree) * bits / 8; }

Poly poly_add(const Poly& a, const Poly& b);
Poly poly_sub(const Poly& a, const Poly& b);

// Forward and inverse transform, in place; the transformed polynomial is kept in bit-reversed
// order, as the key and ciphertext encodings expect.
void ntt(Poly& f);
void inverse_ntt(Poly& f);
// The product of two transformed polynomials, itself transformed.
Poly multiply_ntt(const Poly& a, const Poly& b);
// acc += a * b in the transformed domain.
void multiply_ntt_accumulate(Poly& acc, const Poly& a, const Poly& b);

// Compression to `bits` bits per coefficient and back (rounding as the algorithm defines).
void compress(Poly& f, int bits);
void decompress(Poly& f, int bits);

// Packs each coefficient's low `bits` bits, least significant first; `out` holds
// encoded_poly_size(bits) bytes.
void byte_encode(const Poly& f, int bits, std::span<std::uint8_t> out);
// Unpacks; 12-bit values are taken modulo q.
Poly byte_decode(std::span<const std::uint8_t> in, int bits);

// The centred binomial distribution with parameter eta from 64 * eta bytes.
Poly sample_cbd(std::span<const std::uint8_t> bytes, int eta);
// A uniformly random transformed polynomial from the SHAKE128 stream of `seed` (32 bytes) and the
// two index bytes, by rejection of 12-bit candidates not below q; fails only when the hash does.
std::expected<Poly, Sha3Failure> sample_ntt(std::span<const std::uint8_t, 32> seed, std::uint8_t first,
                                            std::uint8_t second);

}  // namespace platform::signal::kem
