#pragma once
// What the service hands out for starting a session with one device: its registration id, an
// optional one-time pre-key, the signed pre-key and the post-quantum (Kyber) pre-key, both with
// the identity key's signature, and the identity key.

#include <optional>

#include "platform/signal/identity_key.hpp"
#include "platform/signal/kem_keys.hpp"

namespace platform::signal {

struct PreKeyBundle {
  struct OneTimePreKey {
    std::uint32_t id = 0;
    PublicKey key;
  };

  std::uint32_t registration_id = 0;
  std::uint32_t device_id = 0;
  std::optional<OneTimePreKey> pre_key;
  std::uint32_t signed_pre_key_id = 0;
  PublicKey signed_pre_key;
  Bytes signed_pre_key_signature;
  IdentityKey identity_key;
  std::uint32_t kyber_pre_key_id = 0;
  KemPublicKey kyber_pre_key;
  Bytes kyber_pre_key_signature;

  // Both signatures are the identity key's over the serialised pre-keys.
  bool signatures_valid() const;
};

}  // namespace platform::signal
