/*
 * Builds the first session state for each side of the PQXDH key agreement. Both sides gather the
 * same Diffie-Hellman results in the same order, append the KEM shared secret and expand
 * everything with HKDF into a root key, a chain key and a post-quantum ratchet key. Alice then
 * takes a ratchet step at once and starts with a sending and a receiving chain, while Bob starts
 * with a sending chain alone.
 */
#include "platform/signal/pqxdh.hpp"

#include "platform/signal/hash.hpp"
#include "platform/signal/ratchet_keys.hpp"
#include "platform/signal/session.hpp"
#include "platform/signal/spqr/ratchet.hpp"

namespace platform::signal {

namespace {

// Goes into HKDF as the info input, so both sides need these exact bytes: any change gives
// different keys.
constexpr std::string_view kPqxdhInfo = "WhisperText_X25519_SHA-256_CRYSTALS-KYBER-1024";

// Appends DH(ours, theirs) to the secret being collected.
Result<void> append_agreement(Bytes& secrets, const PrivateKey& ours, const PublicKey& theirs) {
  auto shared = ours.calculate_agreement(theirs);
  if (!shared) return std::unexpected(shared.error());
  secrets.insert(secrets.end(), shared->begin(), shared->end());
  secure_wipe(*shared);
  return {};
}

// Declaring the destructor removes the implicit move, so returning this type copies the buffers,
// and each copy wipes its own.
struct DerivedKeys {
  Bytes root_key;
  Bytes chain_key;
  Bytes pq_ratchet_key;
  ~DerivedKeys() {
    secure_wipe(root_key);
    secure_wipe(chain_key);
    secure_wipe(pq_ratchet_key);
  }
};

// Extends the caller's buffer and then wipes it, whether or not HKDF succeeded, so it can serve
// for one derivation only.
Result<DerivedKeys> derive_keys(Bytes& secrets, ByteView kem_shared_secret) {
  secrets.insert(secrets.end(), kem_shared_secret.begin(), kem_shared_secret.end());
  auto okm = hkdf_sha256(secrets, {}, as_bytes(kPqxdhInfo), 96);
  secure_wipe(secrets);
  if (!okm) return std::unexpected(okm.error());
  DerivedKeys keys;
  // The 96 bytes split into three 32-byte keys: 0 to 31 root, 32 to 63 chain, 64 to 95
  // post-quantum ratchet.
  keys.root_key.assign(okm->begin(), okm->begin() + 32);
  keys.chain_key.assign(okm->begin() + 32, okm->begin() + 64);
  keys.pq_ratchet_key.assign(okm->begin() + 64, okm->end());
  secure_wipe(*okm);
  return keys;
}

Bytes discontinuity_bytes() { return Bytes(32, 0xff); }

// The post-quantum ratchet's starting state.
Bytes pq_ratchet_state(const DerivedKeys& keys, spqr::Direction direction, const IdentityKey& ours,
                       const IdentityKey& theirs) {
  spqr::ChainParams params;
  if (ours == theirs) params.max_jump = 0xffffffffu;  // another device of one's own account
  return spqr::State::initial(keys.pq_ratchet_key, direction, params).encode();
}

}  // namespace

Result<SessionState> initialize_alice_session(const AliceParameters& p) {
  Bytes secrets = discontinuity_bytes();
  const auto& base = p.our_base_key.private_key;
  // The order is part of the protocol, since HKDF sees one concatenated string and Bob must build
  // the same one. A braced list is evaluated left to right, and all three agreements have run
  // before the loop looks at the first result.
  for (auto r : {append_agreement(secrets, p.our_identity.private_key(), p.their_signed_pre_key),
                 append_agreement(secrets, base, p.their_identity.public_key()),
                 append_agreement(secrets, base, p.their_signed_pre_key)}) {
    if (!r) return std::unexpected(r.error());
  }
  // Both sides must agree on whether this key was used; an extra agreement on one side alone
  // changes every derived key.
  if (p.their_one_time_pre_key) {
    if (auto r = append_agreement(secrets, base, *p.their_one_time_pre_key); !r) return std::unexpected(r.error());
  }
  auto keys = derive_keys(secrets, p.kem_shared_secret);
  if (!keys) return std::unexpected(keys.error());

  const KeyPair sending = KeyPair::generate();
  // Alice combines a fresh key with Bob's ratchet key, so her state stores the root key from this
  // step and not the derived one.
  auto step = root_create_chain(keys->root_key, p.their_ratchet_key, sending.private_key);
  if (!step) return std::unexpected(step.error());

  SessionState state;
  state.session_version = kSessionVersion;
  state.local_identity = p.our_identity.identity_key().serialize();
  state.remote_identity = p.their_identity.serialize();
  state.root_key = step->root_key;
  // The derived chain key is for receiving here, and Bob uses the same one for sending.
  state.add_receiver_chain(p.their_ratchet_key, keys->chain_key);
  ChainState chain;
  chain.ratchet_key = sending.public_key.serialize();
  chain.ratchet_private_key = sending.private_key.serialize();
  chain.chain_key = step->chain_key;
  state.sender_chain = std::move(chain);
  state.alice_base_key = p.our_base_key.public_key.serialize();
  state.pq_ratchet_state =
      pq_ratchet_state(*keys, spqr::Direction::A2B, p.our_identity.identity_key(), p.their_identity);
  return state;
}

Result<SessionState> initialize_bob_session(const BobParameters& p) {
  Bytes secrets = discontinuity_bytes();
  const auto& their_base = p.their_base_key;
  // Mirrors Alice's list entry by entry with private and public halves swapped: her identity key
  // with his signed pre-key, then her base key with his identity key, then her base key with his
  // signed pre-key.
  for (auto r : {append_agreement(secrets, p.our_signed_pre_key.private_key, p.their_identity.public_key()),
                 append_agreement(secrets, p.our_identity.private_key(), their_base),
                 append_agreement(secrets, p.our_signed_pre_key.private_key, their_base)}) {
    if (!r) return std::unexpected(r.error());
  }
  if (p.our_one_time_pre_key) {
    if (auto r = append_agreement(secrets, p.our_one_time_pre_key->private_key, their_base); !r) {
      return std::unexpected(r.error());
    }
  }
  auto keys = derive_keys(secrets, p.kem_shared_secret);
  if (!keys) return std::unexpected(keys.error());

  SessionState state;
  state.session_version = kSessionVersion;
  state.local_identity = p.our_identity.identity_key().serialize();
  state.remote_identity = p.their_identity.serialize();
  // Bob keeps the derived root key as it is, because Alice's fresh sending key plays no part in
  // this function.
  state.root_key = keys->root_key;
  ChainState chain;
  chain.ratchet_key = p.our_ratchet_key.public_key.serialize();
  chain.ratchet_private_key = p.our_ratchet_key.private_key.serialize();
  chain.chain_key = keys->chain_key;
  state.sender_chain = std::move(chain);
  state.alice_base_key = their_base.serialize();
  // The direction is the opposite of Alice's, while the ratchet key it starts from is the same.
  state.pq_ratchet_state =
      pq_ratchet_state(*keys, spqr::Direction::B2A, p.our_identity.identity_key(), p.their_identity);
  return state;
}

}  // namespace platform::signal
