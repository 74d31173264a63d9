#pragma once
// The lattice public-key encryption scheme underneath the KEM, at the 1024 parameter set
// (k = 4, eta1 = eta2 = 2, du = 11, dv = 5). It is only secure to use through the KEM's
// re-encryption check; nothing outside this folder calls it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::signal::kem::pke {

inline constexpr int rank = 4;
inline constexpr int eta = 2;  // the same for the secret, error and encryption noise
inline constexpr int u_bits = 11;
inline constexpr int v_bits = 5;

inline constexpr std::size_t public_key_size = rank * 384 + 32;  // encoded t-hat, then rho
inline constexpr std::size_t secret_key_size = rank * 384;       // encoded s-hat
inline constexpr std::size_t ciphertext_size = rank * 352 + 160;
inline constexpr std::size_t message_size = 32;

// Key generation from the public seed rho and the noise seed sigma (both 32 bytes).
void generate(std::span<const std::uint8_t, 32> rho, std::span<const std::uint8_t, 32> sigma,
              std::span<std::uint8_t, public_key_size> public_key,
              std::span<std::uint8_t, secret_key_size> secret_key);

// Deterministic encryption of a 32-byte message with the 32-byte coins r.
void encrypt(std::span<const std::uint8_t, public_key_size> public_key,
             std::span<const std::uint8_t, message_size> message, std::span<const std::uint8_t, 32> coins,
             std::span<std::uint8_t, ciphertext_size> ciphertext);

void decrypt(std::span<const std::uint8_t, secret_key_size> secret_key,
             std::span<const std::uint8_t, ciphertext_size> ciphertext,
             std::span<std::uint8_t, message_size> message);

}  // namespace platform::signal::kem::pke
