#pragma once
// The lattice public-key encryption scheme underneath the KEMs, for any rank and ciphertext
// compression (eta1 = eta2 = 2 throughout, which is all the parameter sets used here need):
// Kyber-1024 (k = 4, du = 11, dv = 5) for the pre-keys and ML-KEM-768 (k = 3, du = 10, dv = 4)
// for the post-quantum ratchet. It is only secure to use through a KEM's re-encryption check;
// nothing outside the KEMs calls it.
//
// Encryption can also run in two halves: the first needs only the public seed rho and yields
// the u part of the ciphertext; the second needs the encoded t-hat and yields the v part. The
// halves share the transformed randomness r-hat and the noise e2 through `EncryptionState`.
// What samples from a hash fails only when the hash backend does.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/signal/kem/polynomial.hpp"

namespace platform::signal::kem::pke {

inline constexpr int eta = 2;  // the same for the secret, error and encryption noise
inline constexpr std::size_t message_size = 32;

template <int Rank, int Du, int Dv>
struct Parameters {
  static constexpr int rank = Rank;
  static constexpr int u_bits = Du;
  static constexpr int v_bits = Dv;
  static constexpr std::size_t t_size = Rank * 384;            // encoded t-hat
  static constexpr std::size_t public_key_size = t_size + 32;  // encoded t-hat, then rho
  static constexpr std::size_t secret_key_size = Rank * 384;   // encoded s-hat
  static constexpr std::size_t u_size = Rank * 32 * Du;
  static constexpr std::size_t v_size = 32 * Dv;
  static constexpr std::size_t ciphertext_size = u_size + v_size;
};
using Kyber1024 = Parameters<4, 11, 5>;
using MlKem768 = Parameters<3, 10, 4>;

// What the second half of a split encryption needs from the first: r-hat, e2 (secret).
template <typename P>
struct EncryptionState {
  std::array<Poly, P::rank> r_hat{};
  Poly e2{};
};

// Key generation from the public seed rho and the noise seed sigma (both 32 bytes).
template <typename P>
[[nodiscard]] Sha3Status generate_keys(std::span<const std::uint8_t, 32> rho, std::span<const std::uint8_t, 32> sigma,
                                       std::span<std::uint8_t, P::public_key_size> public_key,
                                       std::span<std::uint8_t, P::secret_key_size> secret_key);

// Deterministic encryption of a 32-byte message with the 32-byte coins r.
template <typename P>
[[nodiscard]] Sha3Status encrypt_message(std::span<const std::uint8_t, P::public_key_size> public_key,
                                         std::span<const std::uint8_t, message_size> message,
                                         std::span<const std::uint8_t, 32> coins,
                                         std::span<std::uint8_t, P::ciphertext_size> ciphertext);

// The first half: samples r, e1, e2 from the coins and writes u (P::u_size bytes).
template <typename P>
[[nodiscard]] Sha3Status encrypt_first_half(std::span<const std::uint8_t, 32> rho,
                                            std::span<const std::uint8_t, 32> coins, EncryptionState<P>& state,
                                            std::span<std::uint8_t, P::u_size> u);
// The second half: writes v (P::v_size bytes) from the encoded t-hat and the message.
template <typename P>
void encrypt_second_half(std::span<const std::uint8_t, P::t_size> t_hat, const EncryptionState<P>& state,
                         std::span<const std::uint8_t, message_size> message, std::span<std::uint8_t, P::v_size> v);

template <typename P>
void decrypt_message(std::span<const std::uint8_t, P::secret_key_size> secret_key,
                     std::span<const std::uint8_t, P::ciphertext_size> ciphertext,
                     std::span<std::uint8_t, message_size> message);

// Kyber-1024 under its historical names.
inline constexpr int rank = Kyber1024::rank;
inline constexpr int u_bits = Kyber1024::u_bits;
inline constexpr int v_bits = Kyber1024::v_bits;
inline constexpr std::size_t public_key_size = Kyber1024::public_key_size;
inline constexpr std::size_t secret_key_size = Kyber1024::secret_key_size;
inline constexpr std::size_t ciphertext_size = Kyber1024::ciphertext_size;

[[nodiscard]] inline Sha3Status generate(std::span<const std::uint8_t, 32> rho, std::span<const std::uint8_t, 32> sigma,
                                         std::span<std::uint8_t, public_key_size> public_key,
                                         std::span<std::uint8_t, secret_key_size> secret_key) {
  return generate_keys<Kyber1024>(rho, sigma, public_key, secret_key);
}
[[nodiscard]] inline Sha3Status encrypt(std::span<const std::uint8_t, public_key_size> public_key,
                                        std::span<const std::uint8_t, message_size> message,
                                        std::span<const std::uint8_t, 32> coins,
                                        std::span<std::uint8_t, ciphertext_size> ciphertext) {
  return encrypt_message<Kyber1024>(public_key, message, coins, ciphertext);
}
inline void decrypt(std::span<const std::uint8_t, secret_key_size> secret_key,
                    std::span<const std::uint8_t, ciphertext_size> ciphertext,
                    std::span<std::uint8_t, message_size> message) {
  decrypt_message<Kyber1024>(secret_key, ciphertext, message);
}

}  // namespace platform::signal::kem::pke
