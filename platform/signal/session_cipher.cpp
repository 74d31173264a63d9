// Encryption and decryption over the stores: the Double Ratchet with the post-quantum ratchet
// beside it, whose key for each message salts the message's keys.

#include <algorithm>

#include "platform/signal/aes.hpp"
#include "platform/signal/pqxdh.hpp"
#include "platform/signal/ratchet_keys.hpp"
#include "platform/signal/session.hpp"
#include "platform/signal/spqr/ratchet.hpp"
#include "platform/signal/proto/records.pb.hpp"
#include "platform/proto/message.hpp"

namespace platform::signal {

namespace {

// The name is used only as the label inside invalid-message errors.
const char* type_name(CiphertextMessageType type) {
  return type == CiphertextMessageType::PreKey ? "PreKey" : "Whisper";
}

// Returns the unexpected wrapper rather than a Result, so functions with different value types can
// return it directly.
std::unexpected<SignalError> invalid(CiphertextMessageType type, std::string text) {
  return std::unexpected(SignalError::invalid_message(type_name(type), std::move(text)));
}

// The receiving chain for the message's ratchet key; a new ratchet key makes a Diffie-Hellman
// ratchet step: a receiving chain for it and a new sending chain with a fresh key of ours.
Result<ChainState*> receiver_chain(SessionState& state, const PublicKey& their_ratchet_key,
                                   CiphertextMessageType type) {
  // A known ratchet key takes no step and leaves the root key and sending chain as they are. This
  // is the path for later messages of one chain.
  if (auto* chain = state.find_receiver_chain(their_ratchet_key)) return chain;
  // The step needs the private ratchet key of our present sending chain as its half of the
  // Diffie-Hellman exchange.
  if (!state.sender_chain) return invalid(type, "session has no sending chain");
  auto our_private = PrivateKey::deserialize(state.sender_chain->ratchet_private_key);
  if (!our_private) return std::unexpected(our_private.error());
  // The order is fixed: our old private key gives the receiving chain, then a fresh key gives the
  // sending chain from the root key that the first step returned. Swapping them would give chains
  // the peer does not have.
  auto receiving = root_create_chain(state.root_key, their_ratchet_key, *our_private);
  if (!receiving) return std::unexpected(receiving.error());
  const KeyPair ours = KeyPair::generate();
  auto sending = root_create_chain(receiving->root_key, their_ratchet_key, ours.private_key);
  if (!sending) return std::unexpected(sending.error());

  // The state is changed only from here on, after each step that can fail has succeeded.
  state.root_key = sending->root_key;
  state.add_receiver_chain(their_ratchet_key, receiving->chain_key);
  const std::uint32_t index = state.sender_chain->index;
  // Holds the counter of the last message sent in the chain being replaced, which message_encrypt
  // puts into later messages. An index of 5 gives 4; both 1 and 0 give 0, as the subtraction must
  // not wrap below zero.
  state.previous_counter = index > 0 ? index - 1 : 0;
  ChainState chain;
  chain.ratchet_key = ours.public_key.serialize();
  chain.ratchet_private_key = ours.private_key.serialize();
  chain.chain_key = sending->chain_key;
  state.sender_chain = std::move(chain);
  // Looked up again because adding a chain can move the vector's elements or drop the oldest. The
  // pointer holds only until the list of receiving chains changes again.
  return state.find_receiver_chain(their_ratchet_key);
}

// The post-quantum ratchet's state of a session; an empty one is a session without it.
Result<std::optional<spqr::State>> pq_state(const SessionState& state) {
  if (state.pq_ratchet_state.empty()) return std::optional<spqr::State>{};
  // Undecodable bytes are reported as an invalid session, not an invalid message, since they come
  // from our own stored state.
  auto decoded = spqr::State::decode(state.pq_ratchet_state);
  if (!decoded) return std::unexpected(SignalError::invalid_session("post-quantum ratchet error: state decode failed"));
  return std::optional<spqr::State>(std::move(*decoded));
}

// Separates the two causes: a corrupt state is a session error, while anything else is blamed on
// the message and carries its type.
std::unexpected<SignalError> pq_error(CiphertextMessageType type, const spqr::Error& e) {
  if (e.corrupt_state) return std::unexpected(SignalError::invalid_session("post-quantum ratchet error: " + e.text));
  return invalid(type, "post-quantum ratchet error: " + e.text);
}

// The message-key seed for `counter` in a receiving chain: the stored seed of a skipped message,
// or the chain advanced to the counter, keeping the seeds of the messages it skips.
Result<Bytes> message_seed(ChainState& chain, std::uint32_t counter, CiphertextMessageType type) {
  // The index is the next counter the chain expects, so a lower counter is either a skipped
  // message with a kept seed or one whose seed is gone. With index 5, counter 3 succeeds only if
  // seed 3 is still stored.
  if (chain.index > counter) {
    auto it = std::find_if(chain.message_keys.begin(), chain.message_keys.end(),
                           [&](const MessageKeySeed& k) { return k.index == counter; });
    if (it == chain.message_keys.end()) {
      // Also the answer for a skipped message whose seed was dropped by the limit, since the two
      // can't be told apart here.
      return std::unexpected(SignalError::duplicated_message(chain.index, counter));
    }
    // Taking the seed out of the list makes it usable once: a second copy of the message finds
    // nothing and is reported as a duplicate.
    Bytes seed = std::move(it->seed);
    chain.message_keys.erase(it);
    return seed;
  }
  // The subtraction can't wrap, because the branch above has handled each counter below the index.
  // The limit bounds the derivations one message can cause, and is checked before the chain
  // changes.
  if (counter - chain.index > kMaxForwardJumps) return invalid(type, "message from too far into the future");
  Bytes key = chain.chain_key;
  // With index 5 and counter 8, the loop stores seeds 5, 6 and 7 and leaves the key at 8. The seed
  // for 8 is then returned, and the chain continues with index 9. With counter equal to index the
  // loop does nothing.
  for (std::uint32_t i = chain.index; i < counter; ++i) {
    chain.message_keys.emplace_back(i, chain_message_seed(key));
    Bytes next = chain_next_key(key);
    secure_wipe(key);
    key = std::move(next);
  }
  // Only the newest skipped keys are kept.
  if (chain.message_keys.size() > kMaxMessageKeys) {
    // Seeds are appended as the chain advances, so the oldest are at the front and are the ones
    // erased.
    chain.message_keys.erase(chain.message_keys.begin(),
                             chain.message_keys.end() - static_cast<std::ptrdiff_t>(kMaxMessageKeys));
  }
  // The seed must be taken before the key is advanced, as the next chain key belongs to the
  // following message.
  Bytes seed = chain_message_seed(key);
  chain.chain_key = chain_next_key(key);
  secure_wipe(key);
  chain.index = counter + 1;
  return seed;
}

// Decrypts with one state, advancing it; the caller keeps the state only on success.
Result<Bytes> decrypt_with_state(SessionState& state, const SignalMessage& message, CiphertextMessageType type) {
  // Checked first, so a message of another version doesn't touch the chains.
  if (message.message_version() != state.session_version) {
    return std::unexpected(SignalError::unrecognized_message_version(message.message_version()));
  }
  // This and the next step change the state before the message is authenticated. That is
  // acceptable only because callers pass a decoded copy and drop it on failure.
  auto chain = receiver_chain(state, message.sender_ratchet_key(), type);
  if (!chain) return std::unexpected(chain.error());
  auto seed = message_seed(**chain, message.counter(), type);
  if (!seed) return std::unexpected(seed.error());
  // The post-quantum ratchet's part: every message of a session with it carries its bytes.
  auto pq = pq_state(state);
  if (!pq) return std::unexpected(pq.error());
  std::optional<spqr::Key> pq_key;
  if (*pq) {
    // Advances the decoded ratchet only; its new state reaches the session after the MAC and the
    // decryption have succeeded.
    auto key = spqr::receive(**pq, message.pq_ratchet());
    if (!key) {
      secure_wipe(*seed);
      return pq_error(type, key.error());
    }
    pq_key = *key;
  } else if (!message.pq_ratchet().empty()) {
    // The message carries post-quantum bytes but the session has no such ratchet, so the two sides
    // could not derive the same keys.
    secure_wipe(*seed);
    return invalid(type, "post-quantum ratchet error: no post-quantum ratchet in this session");
  }
  // Without a post-quantum key the salt is empty. The sender must have used the same seed and
  // salt, or the MAC check below fails.
  const MessageKeys keys = MessageKeys::derive(*seed, pq_key ? ByteView(*pq_key) : ByteView{});
  secure_wipe(*seed);
  if (pq_key) secure_wipe(*pq_key);
  auto remote = state.remote_identity_key();
  if (!remote) return std::unexpected(remote.error());
  auto local = state.local_identity_key();
  if (!local) return std::unexpected(local.error());
  // The sender's identity comes first and the receiver's second, mirroring the local, remote order
  // in message_encrypt. The MAC is checked before decryption, so the cipher and its padding are
  // not run on unauthenticated bytes.
  if (!message.verify_mac(*remote, *local, keys.mac_key)) return invalid(type, "MAC verification failed");
  auto plaintext = aes256_cbc_decrypt(keys.cipher_key, keys.iv, message.body());
  if (!plaintext) return invalid(type, "failed to decrypt");
  if (*pq) state.pq_ratchet_state = (*pq)->encode();
  // The peer has answered: the session is acknowledged.
  state.pending_pre_key.reset();
  state.pending_kyber_pre_key.reset();
  return plaintext;
}

// Tries the current state, then each archived one; an archived state that decrypts becomes
// current. Updates `record` only on success.
Result<Bytes> decrypt_with_record(SessionRecord& record, const SignalMessage& message, CiphertextMessageType type,
                                  const ProtocolAddress& remote_address) {
  // Tells having no session at all from having sessions that don't fit the message, which ends in
  // the general error at the bottom.
  if (!record.current_session() && record.previous_sessions().empty()) {
    return std::unexpected(SignalError::session_not_found(remote_address.to_string()));
  }
  if (record.current_session()) {
    // Each attempt works on a freshly decoded state, so a failed one leaves no trace in the
    // record.
    auto state = SessionState::decode(*record.current_session());
    // An undecodable current state ends the call, whereas undecodable archived states are skipped
    // below.
    if (!state) return std::unexpected(state.error());
    auto plaintext = decrypt_with_state(*state, message, type);
    if (plaintext) {
      record.current_session() = state->encode();
      return plaintext;
    }
    // A duplicate means this state has the message's chain but no longer its seed. The search
    // stops so that the caller sees this error and not the general one.
    if (plaintext.error().kind == SignalErrorKind::DuplicatedMessage) return plaintext;
  }
  auto& previous = record.previous_sessions();
  // Archived states are held newest first, so the most recently replaced session is tried first.
  for (std::size_t i = 0; i < previous.size(); ++i) {
    auto state = SessionState::decode(previous[i]);
    if (!state) continue;
    auto plaintext = decrypt_with_state(*state, message, type);
    if (!plaintext) continue;
    secure_wipe(previous[i]);
    // The entry must go before promote_state, which inserts at the front and would shift the
    // index. With current C and archive A, B, a message that fits B leaves A after the erase, then
    // B as current with archive C, A.
    previous.erase(previous.begin() + static_cast<std::ptrdiff_t>(i));
    promote_state(record, *state);
    return plaintext;
  }
  // The reasons from the single attempts are dropped, as none of them speaks for the record as a
  // whole.
  return invalid(type, "decryption failed");
}

// After a decryption: the sender's identity (the session's) must be trusted for receiving; it
// is then saved.
boost::asio::awaitable<Result<void>> accept_identity(const SessionRecord& record, const ProtocolAddress& remote_address,
                                                     IdentityKeyStore& identity_store) {
  // Must follow a successful decrypt_with_record, which leaves the state that decrypted as the
  // current one. The dereference below relies on there being one.
  auto state = current_session_state(record);
  if (!state) co_return std::unexpected(state.error());
  auto identity = (*state)->remote_identity_key();
  if (!identity) co_return std::unexpected(identity.error());
  auto trusted = co_await identity_store.is_trusted_identity(remote_address, *identity, Direction::Receiving);
  if (!trusted) co_return std::unexpected(trusted.error());
  if (!*trusted) co_return std::unexpected(SignalError::untrusted_identity(remote_address.to_string()));
  // Reached only for a trusted identity, so a refused one is not saved.
  auto saved = co_await identity_store.save_identity(remote_address, *identity);
  if (!saved) co_return std::unexpected(saved.error());
  co_return Result<void>{};
}

// Whether any state of the record was set up from this base key (a pre-key message seen before).
// Only the two fields concerned are read, so archived states are not decoded (nor copied) whole.
bool has_state_for_base_key(const SessionRecord& record, std::uint8_t version, const Bytes& base_key) {
  auto matches = [&](const Bytes& bytes) {
    // Bytes that can't be decoded count as no match. Version and base key must both agree.
    auto state = platform::proto::decode<proto::SessionStructureBaseKey>(bytes);
    return state && state->session_version == version && state->alice_base_key == base_key;
  };
  if (record.current_session() && matches(*record.current_session())) return true;
  return std::any_of(record.previous_sessions().begin(), record.previous_sessions().end(), matches);
}

// What setting up a session from a pre-key message used up, to be released once it decrypted.
struct UsedPreKeys {
  // Empty if the message named no one-time pre-key; then there is none to remove afterwards.
  std::optional<std::uint32_t> one_time_id;
  std::uint32_t kyber_id = 0;
  std::uint32_t signed_id = 0;
};

// Puts a new responder session into the record in memory and returns the ids of the pre-keys it
// used. An empty optional means that the record already has this session, so the caller marks and
// removes nothing.
boost::asio::awaitable<Result<std::optional<UsedPreKeys>>> set_up_from_prekey_message(
    SessionRecord& record, const PreKeySignalMessage& message, IdentityKeyStore& identity_store,
    PreKeyStore& pre_key_store, SignedPreKeyStore& signed_pre_key_store, KyberPreKeyStore& kyber_pre_key_store) {
  using Out = Result<std::optional<UsedPreKeys>>;
  constexpr auto type = CiphertextMessageType::PreKey;
  // Comes before the pre-key lookups because the initiator repeats the pre-key form until it gets
  // an answer. A second such message must still decrypt although its one-time pre-key was removed
  // after the first.
  if (has_state_for_base_key(record, message.message_version(), message.base_key().serialize())) {
    co_return Out(std::nullopt);
  }
  if (message.message_version() != kSessionVersion || !message.kyber()) {
    co_return invalid(type, "pre-key message without a post-quantum pre-key");
  }
  const auto& kyber = *message.kyber();
  // The emptiness test guards the read of byte 0, which must name the expected key type.
  if (kyber.ciphertext.empty() || kyber.ciphertext[0] != kKyber1024KeyType) {
    co_return invalid(type, "unsupported post-quantum ciphertext");
  }

  auto signed_record = co_await signed_pre_key_store.get_signed_pre_key(message.signed_pre_key_id());
  if (!signed_record) co_return std::unexpected(signed_record.error());
  auto signed_pair = signed_record->key_pair();
  if (!signed_pair) co_return std::unexpected(signed_pair.error());
  auto kyber_record = co_await kyber_pre_key_store.get_kyber_pre_key(kyber.pre_key_id);
  if (!kyber_record) co_return std::unexpected(kyber_record.error());
  auto kyber_secret = kyber_record->secret_key();
  if (!kyber_secret) co_return std::unexpected(kyber_secret.error());
  std::optional<KeyPair> one_time;
  // A message may name no one-time pre-key, and the agreement then runs without it. A named key
  // that can't be loaded is an error, because leaving it out would give different keys from the
  // sender's.
  if (message.pre_key_id()) {
    auto pre_key = co_await pre_key_store.get_pre_key(*message.pre_key_id());
    if (!pre_key) co_return std::unexpected(pre_key.error());
    auto pair = pre_key->key_pair();
    if (!pair) co_return std::unexpected(pair.error());
    one_time = *pair;
  }
  auto our_identity = co_await identity_store.get_identity_key_pair();
  if (!our_identity) co_return std::unexpected(our_identity.error());
  auto local_registration_id = co_await identity_store.get_local_registration_id();
  if (!local_registration_id) co_return std::unexpected(local_registration_id.error());

  // Skips the type byte checked above, which is not part of the ciphertext proper.
  auto shared = kyber_secret->decapsulate(ByteView(kyber.ciphertext).subspan(1));
  if (!shared) co_return std::unexpected(shared.error());
  // Mirrors the initiator's call: the signed pair is both an agreement key and our first ratchet
  // key, and the base key comes from the message.
  auto state = initialize_bob_session({
      .our_identity = *our_identity,
      .our_signed_pre_key = *signed_pair,
      .our_one_time_pre_key = one_time,
      .our_ratchet_key = *signed_pair,
      .their_identity = message.identity_key(),
      .their_base_key = message.base_key(),
      .kem_shared_secret = *shared,
  });
  secure_wipe(*shared);
  if (!state) co_return std::unexpected(state.error());
  state->remote_registration_id = message.registration_id();
  state->local_registration_id = *local_registration_id;
  // Changes only the caller's record. Any earlier current session moves to the archive, and
  // nothing is stored until the message has decrypted.
  promote_state(record, *state);
  co_return Out(UsedPreKeys{message.pre_key_id(), kyber.pre_key_id, message.signed_pre_key_id()});
}

}  // namespace

// Encrypts with the current session and stores the advanced state before the ciphertext is
// returned. All work is done on a decoded copy, so an error before the store call leaves the
// stored session at its old position.
boost::asio::awaitable<Result<CiphertextMessage>> message_encrypt(ByteView plaintext,
                                                                  const ProtocolAddress& remote_address,
                                                                  SessionStore& session_store,
                                                                  IdentityKeyStore& identity_store,
                                                                  SessionClock::time_point now) {
  auto record = co_await session_store.load_session(remote_address);
  if (!record) co_return std::unexpected(record.error());
  // One error serves a missing record, a missing current session and one that can't send, so
  // callers can answer each by setting up a session.
  const auto not_found = SignalError::session_not_found(remote_address.to_string());
  if (!*record) co_return std::unexpected(not_found);
  auto current = current_session_state(**record);
  if (!current) co_return std::unexpected(current.error());
  if (!*current || !(*current)->has_usable_sender_chain(now)) co_return std::unexpected(not_found);
  SessionState& state = **current;
  ChainState& chain = *state.sender_chain;

  auto pq = pq_state(state);
  if (!pq) co_return std::unexpected(pq.error());
  if (!*pq) co_return std::unexpected(not_found);
  // Yields this message's post-quantum key and the bytes the peer needs to reach the same key. The
  // advanced ratchet is written back only near the end.
  auto sent = spqr::send(**pq);
  if (!sent) co_return std::unexpected(pq_error(CiphertextMessageType::Whisper, sent.error()).error());
  // Only derives from the chain key; the chain itself is advanced after the identity checks.
  Bytes seed = chain_message_seed(chain.chain_key);
  const MessageKeys keys = MessageKeys::derive(seed, sent->key);
  secure_wipe(seed);
  secure_wipe(sent->key);
  auto ciphertext = aes256_cbc_encrypt(keys.cipher_key, keys.iv, plaintext);
  if (!ciphertext) co_return std::unexpected(ciphertext.error());
  auto local = state.local_identity_key();
  if (!local) co_return std::unexpected(local.error());
  auto remote = state.remote_identity_key();
  if (!remote) co_return std::unexpected(remote.error());
  auto ratchet_key = PublicKey::deserialize(chain.ratchet_key);
  if (!ratchet_key) co_return std::unexpected(ratchet_key.error());

  auto message =
      SignalMessage::create(static_cast<std::uint8_t>(state.session_version), keys.mac_key, *ratchet_key, chain.index,
                            state.previous_counter, *ciphertext, *local, *remote, sent->message);
  CiphertextMessage result{CiphertextMessageType::Whisper, {}};
  // While the peer has not answered, it may lack the session, so each message carries what it
  // needs to set one up. The ordinary message is wrapped inside the pre-key message.
  if (const auto& pending = state.pending_pre_key) {
    auto base_key = PublicKey::deserialize(pending->base_key);
    if (!base_key) co_return std::unexpected(base_key.error());
    std::optional<KyberPayload> kyber;
    if (const auto& k = state.pending_kyber_pre_key) kyber = KyberPayload{k->pre_key_id, k->ciphertext};
    auto pre_key_message = PreKeySignalMessage::create(
        static_cast<std::uint8_t>(state.session_version), state.local_registration_id, pending->pre_key_id,
        pending->signed_pre_key_id, std::move(kyber), *base_key, *local, std::move(message));
    result = {CiphertextMessageType::PreKey, pre_key_message.serialized()};
  } else {
    result.serialized = message.serialized();
  }

  // The identity is checked on each send, so trust withdrawn after the session was set up stops
  // further messages before the chain moves.
  auto trusted = co_await identity_store.is_trusted_identity(remote_address, *remote, Direction::Sending);
  if (!trusted) co_return std::unexpected(trusted.error());
  if (!*trusted) co_return std::unexpected(SignalError::untrusted_identity(remote_address.to_string()));
  auto saved = co_await identity_store.save_identity(remote_address, *remote);
  if (!saved) co_return std::unexpected(saved.error());

  // A message sent with index 7 leaves index 8 and the next chain key behind. The old key is wiped
  // after its successor is derived, so past message keys can't be recomputed from the state.
  Bytes next = chain_next_key(chain.chain_key);
  secure_wipe(chain.chain_key);
  chain.chain_key = std::move(next);
  chain.index += 1;
  state.pq_ratchet_state = (*pq)->encode();
  SessionRecord updated = std::move(**record);
  updated.current_session() = state.encode();
  // The ciphertext is released only once the advanced state is stored. Otherwise a later call
  // could load the old position and encrypt a different plaintext with the same keys.
  if (auto stored = co_await session_store.store_session(remote_address, updated); !stored) {
    co_return std::unexpected(stored.error());
  }
  co_return result;
}

// Handles messages of an established session. The record is changed in memory and stored only
// after decryption and the identity check have both succeeded.
boost::asio::awaitable<Result<Bytes>> message_decrypt_signal(const SignalMessage& message,
                                                             const ProtocolAddress& remote_address,
                                                             SessionStore& session_store,
                                                             IdentityKeyStore& identity_store) {
  auto record = co_await session_store.load_session(remote_address);
  if (!record) co_return std::unexpected(record.error());
  if (!*record) co_return std::unexpected(SignalError::session_not_found(remote_address.to_string()));
  SessionRecord updated = std::move(**record);
  auto plaintext = decrypt_with_record(updated, message, CiphertextMessageType::Whisper, remote_address);
  if (!plaintext) co_return plaintext;
  if (auto accepted = co_await accept_identity(updated, remote_address, identity_store); !accepted) {
    // A caller that gets an error gets no plaintext, so the decrypted bytes are cleared here.
    secure_wipe(*plaintext);
    co_return std::unexpected(accepted.error());
  }
  if (auto stored = co_await session_store.store_session(remote_address, updated); !stored) {
    secure_wipe(*plaintext);
    co_return std::unexpected(stored.error());
  }
  co_return plaintext;
}

// Decrypts a message that can also create the session. The order matters: trust, set-up in memory,
// decryption, marking the Kyber key, saving the identity, storing the session, and last removing
// the one-time key.
boost::asio::awaitable<Result<Bytes>> message_decrypt_prekey(
    const PreKeySignalMessage& message, const ProtocolAddress& remote_address, SessionStore& session_store,
    IdentityKeyStore& identity_store, PreKeyStore& pre_key_store, SignedPreKeyStore& signed_pre_key_store,
    KyberPreKeyStore& kyber_pre_key_store) {
  auto loaded = co_await session_store.load_session(remote_address);
  if (!loaded) co_return std::unexpected(loaded.error());
  SessionRecord record = loaded->value_or(SessionRecord{});

  // Checks the identity named in the message before any pre-key is looked up. accept_identity
  // later checks the identity of the session that decrypted.
  auto trusted =
      co_await identity_store.is_trusted_identity(remote_address, message.identity_key(), Direction::Receiving);
  if (!trusted) co_return std::unexpected(trusted.error());
  if (!*trusted) co_return std::unexpected(SignalError::untrusted_identity(remote_address.to_string()));

  auto used = co_await set_up_from_prekey_message(record, message, identity_store, pre_key_store, signed_pre_key_store,
                                                  kyber_pre_key_store);
  if (!used) co_return std::unexpected(used.error());
  // Usually the session just set up decrypts; for a repeated pre-key message it is the one already
  // in the record.
  auto plaintext = decrypt_with_record(record, message.message(), CiphertextMessageType::PreKey, remote_address);
  if (!plaintext) co_return plaintext;

  // Shared by the steps after decryption, so each failure wipes the plaintext before its error is
  // returned.
  auto fail = [&](const SignalError& e) -> Result<Bytes> {
    secure_wipe(*plaintext);
    return std::unexpected(e);
  };
  // A reused last-resort key is refused here, before anything is stored.
  if (*used) {
    auto marked =
        co_await kyber_pre_key_store.mark_kyber_pre_key_used((*used)->kyber_id, (*used)->signed_id, message.base_key());
    if (!marked) co_return fail(marked.error());
  }
  if (auto accepted = co_await accept_identity(record, remote_address, identity_store); !accepted) {
    co_return fail(accepted.error());
  }
  if (auto stored = co_await session_store.store_session(remote_address, record); !stored) {
    co_return fail(stored.error());
  }
  // Removed only after the session is stored: if storing fails, the key is still there when the
  // message is tried again. A repeated message has nothing in used and skips this.
  if (*used && (*used)->one_time_id) {
    if (auto removed = co_await pre_key_store.remove_pre_key(*(*used)->one_time_id); !removed) {
      co_return fail(removed.error());
    }
  }
  co_return plaintext;
}

}  // namespace platform::signal
