#pragma once
// The key derivations of the Double Ratchet: a root-key step with a new Diffie-Hellman output,
// chain-key steps, and the message keys a chain step yields.

#include <array>

#include "platform/signal/curve.hpp"

namespace platform::signal {

struct MessageKeys {
  std::array<std::uint8_t, 32> cipher_key{};
  std::array<std::uint8_t, 32> mac_key{};
  std::array<std::uint8_t, 16> iv{};

  MessageKeys() = default;
  MessageKeys(const MessageKeys&) = default;
  MessageKeys& operator=(const MessageKeys&) = default;
  ~MessageKeys();

  // HKDF of the chain's message-key seed, info "WhisperMessageKeys": 32 cipher, 32 MAC, 16 IV.
  // The salt is the message's post-quantum ratchet key; without one (empty) the classic keys.
  static MessageKeys derive(ByteView seed, ByteView salt = {});
};

// The message-key seed a chain key gives (HMAC with the byte 1) and the next chain key (HMAC
// with the byte 2).
Bytes chain_message_seed(ByteView chain_key);
Bytes chain_next_key(ByteView chain_key);

// A root-key step: HKDF of DH(their ratchet key, our ratchet key) salted with the root key,
// info "WhisperRatchet", giving the new root key and a new chain key.
struct RootStep {
  Bytes root_key;
  Bytes chain_key;
  RootStep() = default;
  RootStep(const RootStep&) = default;
  RootStep(RootStep&&) = default;
  RootStep& operator=(const RootStep&) = default;
  RootStep& operator=(RootStep&&) = default;
  ~RootStep();
};
Result<RootStep> root_create_chain(ByteView root_key, const PublicKey& their_ratchet_key,
                                   const PrivateKey& our_ratchet_key);

}  // namespace platform::signal
