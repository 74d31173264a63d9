#pragma once
// The PQXDH key agreement that starts a session, on either side. Its secret is HKDF-SHA256
// (info "WhisperText_X25519_SHA-256_CRYSTALS-KYBER-1024") over 32 bytes 0xFF, the three or four
// Diffie-Hellman outputs and the KEM secret: 32 bytes root key, 32 bytes chain key, and 32 bytes
// that seed the post-quantum ratchet (the initiator sends in its A2B direction, the responder in
// B2A; a session with one's own identity gets the unbounded forward jump the reference allows).

#include <optional>

#include "platform/signal/identity_key.hpp"
#include "platform/signal/kem_keys.hpp"
#include "platform/signal/session_state.hpp"

namespace platform::signal {

struct AliceParameters {
  const IdentityKeyPair& our_identity;
  const KeyPair& our_base_key;
  const IdentityKey& their_identity;
  const PublicKey& their_signed_pre_key;
  std::optional<PublicKey> their_one_time_pre_key;
  const PublicKey& their_ratchet_key;  // the signed pre-key
  ByteView kem_shared_secret;
};

struct BobParameters {
  const IdentityKeyPair& our_identity;
  const KeyPair& our_signed_pre_key;
  std::optional<KeyPair> our_one_time_pre_key;
  const KeyPair& our_ratchet_key;  // the signed pre-key
  const IdentityKey& their_identity;
  const PublicKey& their_base_key;
  ByteView kem_shared_secret;
};

// A new version-4 state with identities, root key and chains set; the caller adds the
// registration ids and, for the initiator, the pending pre-keys.
Result<SessionState> initialize_alice_session(const AliceParameters& p);
Result<SessionState> initialize_bob_session(const BobParameters& p);

}  // namespace platform::signal
