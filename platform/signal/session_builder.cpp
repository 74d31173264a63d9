// Setting up a session as the initiator, from the responder's pre-key bundle.
#include "platform/signal/pqxdh.hpp"
#include "platform/signal/session.hpp"

namespace platform::signal {

// Works on keys and a record held in memory until the final two writes, so an early error leaves
// both stores as this call found them. The resulting session can send at once: message_encrypt
// attaches the pending data set here to each message until a reply is decrypted.
boost::asio::awaitable<Result<void>> process_prekey_bundle(const PreKeyBundle& bundle,
                                                           const ProtocolAddress& remote_address,
                                                           SessionStore& session_store,
                                                           IdentityKeyStore& identity_store,
                                                           SessionClock::time_point now) {
  // The result has two layers: the outer one reports a store failure, the inner bool is the trust
  // decision.
  auto trusted = co_await identity_store.is_trusted_identity(remote_address, bundle.identity_key, Direction::Sending);
  if (!trusted) co_return std::unexpected(trusted.error());
  if (!*trusted) co_return std::unexpected(SignalError::untrusted_identity(remote_address.to_string()));
  // The signatures must hold before any pre-key of the bundle enters the key agreement.
  if (!bundle.signatures_valid()) co_return std::unexpected(SignalError::signature_validation_failed());

  auto our_identity = co_await identity_store.get_identity_key_pair();
  if (!our_identity) co_return std::unexpected(our_identity.error());
  auto local_registration_id = co_await identity_store.get_local_registration_id();
  if (!local_registration_id) co_return std::unexpected(local_registration_id.error());
  auto record = co_await session_store.load_session(remote_address);
  if (!record) co_return std::unexpected(record.error());

  auto encapsulation = bundle.kyber_pre_key.encapsulate();
  if (!encapsulation) co_return std::unexpected(encapsulation.error());
  const KeyPair base_key = KeyPair::generate();
  std::optional<PublicKey> one_time;
  if (bundle.pre_key) one_time = bundle.pre_key->key;
  // The signed pre-key serves twice, in the agreement and as the peer's first ratchet key. The
  // responder passes its signed pair in the same two roles, and both sides must match to reach the
  // same keys. The one-time key stays empty if the bundle has none.
  auto state = initialize_alice_session({
      .our_identity = *our_identity,
      .our_base_key = base_key,
      .their_identity = bundle.identity_key,
      .their_signed_pre_key = bundle.signed_pre_key,
      .their_one_time_pre_key = one_time,
      .their_ratchet_key = bundle.signed_pre_key,
      .kem_shared_secret = encapsulation->shared_secret,
  });
  // Wiped before the result is checked, so the failure path clears it too.
  secure_wipe(encapsulation->shared_secret);
  if (!state) co_return std::unexpected(state.error());

  // Kept until decrypt_with_state clears it. The time is cut to whole seconds, so 1000.9 s after
  // the epoch is kept as 1000; has_usable_sender_chain measures the session's age from it.
  state->pending_pre_key = PendingPreKey{
      .pre_key_id = bundle.pre_key ? std::optional(bundle.pre_key->id) : std::nullopt,
      .signed_pre_key_id = bundle.signed_pre_key_id,
      .base_key = base_key.public_key.serialize(),
      .timestamp_seconds =
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()),
  };
  // The type byte goes in front of the ciphertext because the responder checks byte 0 and
  // decapsulates only what follows it.
  const std::uint8_t key_type[1] = {kKyber1024KeyType};
  Bytes ciphertext = concat({key_type, encapsulation->ciphertext});
  state->pending_kyber_pre_key = PendingKyberPreKey{bundle.kyber_pre_key_id, std::move(ciphertext)};
  state->remote_registration_id = bundle.registration_id;
  state->local_registration_id = *local_registration_id;

  // A missing record becomes an empty one. If there was a current session, promote_state archives
  // it, so messages still under way in it can be decrypted.
  SessionRecord updated = record->value_or(SessionRecord{});
  promote_state(updated, *state);
  if (auto stored = co_await session_store.store_session(remote_address, updated); !stored) {
    co_return std::unexpected(stored.error());
  }
  // Runs only after the session was stored, so a failed store leaves the saved identity unchanged.
  auto saved = co_await identity_store.save_identity(remote_address, bundle.identity_key);
  if (!saved) co_return std::unexpected(saved.error());
  co_return Result<void>{};
}

}  // namespace platform::signal
