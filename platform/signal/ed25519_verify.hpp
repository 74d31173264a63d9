#pragma once
// Ed25519 signature verification on our own variable-time arithmetic. It accepts exactly what
// libsodium 1.0.18's crypto_sign_ed25519_verify_detached accepts (the tests compare the two): a
// signature (R, S) over a message under the key A holds when
//   - S is below the group order L (all 256 bits compared),
//   - neither R nor A is one of the encodings of small-order points libsodium lists (y of 0, 1,
//     p - 1, p, p + 1 and the two y of the points of order eight, whatever the sign bit),
//   - A's y is below p and A decodes to a point (x^2 has a square root; an x of zero with the
//     sign bit set is taken as x = 0),
//   - the encoding of S B - h A, with h = SHA-512(R || A || message) mod L, equals R byte for byte
//     (so an R whose y is not below p never holds).
// Everything here is public, so the time it takes may depend on it.

#include <array>
#include <cstdint>
#include <optional>

#include "platform/signal/bytes.hpp"
#include "platform/signal/edwards25519.hpp"

namespace platform::signal {

// A public key whose own checks are done and whose multiples verification adds are made, for
// verifying several signatures under it.
class Ed25519PublicKey {
 public:
  // Nothing when the rules refuse the key itself (y not below p, small order, no point).
  static std::optional<Ed25519PublicKey> decode(const std::array<std::uint8_t, 32>& encoding);
  // The key decode gives for the encoding of y = (u - 1) / (u + 1) with the sign bit given, for
  // the Montgomery u of a key (below p); nothing when u + 1 is zero. The division and decode's
  // square root share one exponentiation.
  static std::optional<Ed25519PublicKey> from_montgomery(const std::array<std::uint8_t, 32>& u, bool x_negative);

  bool verify(const std::array<std::uint8_t, 64>& signature, ByteView message) const;
  const std::array<std::uint8_t, 32>& encoding() const { return encoding_; }

 private:
  std::array<std::uint8_t, 32> encoding_{};
  // -A, -3A, ..., -15A.
  std::array<edwards25519::Cached, 8> minus_odd_multiples_{};
};

bool ed25519_verify(const std::array<std::uint8_t, 64>& signature, ByteView message,
                    const std::array<std::uint8_t, 32>& public_key);

}  // namespace platform::signal
