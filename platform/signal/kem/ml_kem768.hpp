#pragma once
// ML-KEM-768 as FIPS 203 (final) defines it, the KEM of the post-quantum ratchet. It shares the
// lattice core with the Kyber-1024 pre-key KEM (kem.hpp) but not its wrapper: the random message
// is used as it is, the shared secret is the first half of G(m || H(ek)), key generation hashes
// d together with the rank, and implicit rejection yields SHAKE256(z || c).
//
// The post-quantum ratchet sends the encapsulation key in two parts, a 64-byte header
// (rho || H(ek)) and the encoded t-hat, and the ciphertext in two parts, ct1 (the u vector) and
// ct2 (v). Encapsulation is therefore offered split as well: the first half needs only the header
// and already fixes the shared secret; the second needs t-hat. Together they give exactly the
// ciphertext of a whole encapsulation with the same randomness.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/signal/kem/kem.hpp"

namespace platform::signal::kem::ml_kem768 {

inline constexpr std::size_t encapsulation_key_size = 1184;
inline constexpr std::size_t decapsulation_key_size = 2400;
inline constexpr std::size_t ciphertext_size = 1088;
inline constexpr std::size_t shared_secret_size = 32;
inline constexpr std::size_t key_seed_size = 64;  // d || z
inline constexpr std::size_t randomness_size = 32;
// The split forms.
inline constexpr std::size_t t_hat_size = 1152;
inline constexpr std::size_t header_size = 64;
inline constexpr std::size_t ct1_size = 960;
inline constexpr std::size_t ct2_size = 128;
// r-hat (three polynomials), e2 and m, as the first half of an encapsulation leaves them:
// coefficients as little-endian 16-bit signed values in their centred form, then m. (Records of
// some old releases of the reference hold the 16-bit values big-endian; the second half tells
// them apart by e2, whose values lie in -2…2, and reads them either way.)
inline constexpr std::size_t encapsulation_state_size = 3 * 512 + 512 + 32;

using EncapsulationKey = std::array<std::uint8_t, encapsulation_key_size>;
using Ciphertext = std::array<std::uint8_t, ciphertext_size>;
using SharedSecret = std::array<std::uint8_t, shared_secret_size>;
using Header = std::array<std::uint8_t, header_size>;

// The decapsulation key in FIPS 203 layout: encoded s-hat (1152), ek (1184), H(ek) (32), z (32).
// Wiped when destroyed.
struct DecapsulationKey {
  std::array<std::uint8_t, decapsulation_key_size> bytes{};
  DecapsulationKey() = default;
  DecapsulationKey(const DecapsulationKey&) = default;
  DecapsulationKey& operator=(const DecapsulationKey&) = default;
  ~DecapsulationKey();
};

struct KeyPair {
  EncapsulationKey encapsulation_key;
  DecapsulationKey decapsulation_key;
};

struct Encapsulation {
  Ciphertext ciphertext;
  SharedSecret shared_secret;
};

struct FirstHalf {
  std::array<std::uint8_t, ct1_size> ct1;
  SharedSecret shared_secret;
  std::array<std::uint8_t, encapsulation_state_size> state;  // secret: wipe after use
  ~FirstHalf();
};

// KeyGen_internal(d, z) from the 64 bytes d || z, and with fresh randomness.
std::expected<KeyPair, KemError> key_pair_from_seed(std::span<const std::uint8_t, key_seed_size> seed);
std::expected<KeyPair, KemError> generate_key_pair();

// The FIPS 203 input check: every encoded coefficient of t-hat is below q.
bool t_hat_valid(std::span<const std::uint8_t, t_hat_size> t_hat);

// Encaps_internal(ek, m), and with fresh randomness. The key is not checked here (see t_hat_valid).
std::expected<Encapsulation, KemError> encapsulate_with_randomness(
    std::span<const std::uint8_t, encapsulation_key_size> encapsulation_key,
    std::span<const std::uint8_t, randomness_size> m);
std::expected<Encapsulation, KemError> encapsulate(
    std::span<const std::uint8_t, encapsulation_key_size> encapsulation_key);

// Decaps: a ciphertext not made for this key yields SHAKE256(z || c) rather than an error.
std::expected<SharedSecret, KemError> decapsulate(const DecapsulationKey& key,
                                                  std::span<const std::uint8_t, ciphertext_size> ciphertext);

// rho || SHA3-256(ek).
std::expected<Header, KemError> header_of(std::span<const std::uint8_t, encapsulation_key_size> encapsulation_key);
// Whether t-hat belongs to the header: SHA3-256(t-hat || rho) is the header's hash and t-hat is valid.
std::expected<bool, KemError> t_hat_matches_header(std::span<const std::uint8_t, t_hat_size> t_hat,
                                                   std::span<const std::uint8_t, header_size> header);

// The split encapsulation with the caller's randomness m, and with fresh randomness.
std::expected<FirstHalf, KemError> encapsulate_first_half(std::span<const std::uint8_t, header_size> header,
                                                          std::span<const std::uint8_t, randomness_size> m);
std::expected<FirstHalf, KemError> encapsulate_first_half(std::span<const std::uint8_t, header_size> header);
std::array<std::uint8_t, ct2_size> encapsulate_second_half(
    std::span<const std::uint8_t, encapsulation_state_size> state, std::span<const std::uint8_t, t_hat_size> t_hat);

}  // namespace platform::signal::kem::ml_kem768
