/*
 * Converts session states between their stored protobuf bytes and the in-memory form the ratchet
 * works on, and manages which state of a record is current. Decoding builds an independent state,
 * so changes to it count only once it is encoded back into the record, as promote_state does.
 * Chains and skipped keys are kept oldest first, archived states newest first, and the size limits
 * drop from the old end in each case. The free functions at the end answer questions about a
 * record by decoding its current state for each call.
 */
#include "platform/signal/session_state.hpp"

#include <algorithm>

#include "platform/signal/proto/records.pb.hpp"
#include "platform/signal/proto_codec.hpp"

namespace platform::signal {

namespace {

using ChainProto = proto::SessionStructure_Chain;

// Moves the key bytes out of the protobuf chain instead of copying them, so the argument must not
// be used for its contents afterwards.
ChainState chain_from(ChainProto& c) {
  ChainState chain;
  chain.ratchet_key = std::move(c.sender_ratchet_key);
  chain.ratchet_private_key = std::move(c.sender_ratchet_key_private);
  // A chain stored without a chain key keeps the defaults for index and key.
  if (c.chain_key) {
    chain.index = c.chain_key->index;
    chain.chain_key = std::move(c.chain_key->key);
  }
  // A stored chain may hold more skipped keys than the ratchet keeps: the newest stay.
  const std::size_t skip = c.message_keys.size() > kMaxMessageKeys ? c.message_keys.size() - kMaxMessageKeys : 0;
  // With three keys more than the limit, skip is 3 and the first three, the oldest, are left out.
  chain.message_keys.reserve(c.message_keys.size() - skip);
  for (std::size_t i = skip; i < c.message_keys.size(); ++i) {
    chain.message_keys.emplace_back(c.message_keys[i].index, std::move(c.message_keys[i].seed));
  }
  return chain;
}

// Copies rather than moves, since encoding must leave the live chain usable.
ChainProto chain_to(const ChainState& chain) {
  ChainProto c;
  c.sender_ratchet_key = chain.ratchet_key;
  c.sender_ratchet_key_private = chain.ratchet_private_key;
  c.chain_key = proto::SessionStructure_Chain_ChainKey{chain.index, chain.chain_key};
  c.message_keys.reserve(chain.message_keys.size());
  for (const auto& key : chain.message_keys) {
    c.message_keys.push_back(proto::SessionStructure_Chain_MessageKey{key.index, key.seed});
  }
  return c;
}

SignalError no_current_session(const char* call) { return SignalError::invalid_state(call, "No current session"); }

}  // namespace

// Clears the two secrets a chain holds directly. Skipped-message seeds are separate objects in
// message_keys and are not touched here.
ChainState::~ChainState() {
  secure_wipe(ratchet_private_key);
  secure_wipe(chain_key);
}

SessionState::~SessionState() { secure_wipe(root_key); }

// Returns an error for bytes that don't parse, but doesn't check the keys inside. A malformed or
// missing identity shows up only when its accessor is called.
Result<SessionState> SessionState::decode(ByteView bytes) {
  Scrubbed<proto::SessionStructure> p;
  if (!decode_into(p, bytes)) return std::unexpected(SignalError::invalid_protobuf());
  auto& m = p.m;
  SessionState s;
  s.session_version = m.session_version;
  s.local_identity = std::move(m.local_identity_public);
  s.remote_identity = std::move(m.remote_identity_public);
  s.root_key = std::move(m.root_key);
  s.previous_counter = m.previous_counter;
  if (m.sender_chain) s.sender_chain = chain_from(*m.sender_chain);
  // A stored state may hold more receiving chains than the ratchet keeps: the newest stay.
  const std::size_t skip =
      m.receiver_chains.size() > kMaxReceiverChains ? m.receiver_chains.size() - kMaxReceiverChains : 0;
  s.receiver_chains.reserve(m.receiver_chains.size() - skip);
  // Stored order is kept, so the oldest chain stays at the front, where add_receiver_chain drops
  // from.
  for (std::size_t i = skip; i < m.receiver_chains.size(); ++i) {
    s.receiver_chains.push_back(chain_from(m.receiver_chains[i]));
  }
  if (m.pending_pre_key) {
    auto& q = *m.pending_pre_key;
    // The signed pre-key id comes before the base key here, while the protobuf structure filled in
    // encode has them the other way round.
    s.pending_pre_key = PendingPreKey{q.pre_key_id, q.signed_pre_key_id, std::move(q.base_key), q.timestamp};
  }
  s.remote_registration_id = m.remote_registration_id;
  s.local_registration_id = m.local_registration_id;
  s.needs_refresh = m.needs_refresh;
  s.alice_base_key = std::move(m.alice_base_key);
  if (m.pending_kyber_pre_key) {
    s.pending_kyber_pre_key =
        PendingKyberPreKey{m.pending_kyber_pre_key->pre_key_id, std::move(m.pending_kyber_pre_key->ciphertext)};
  }
  // Stays in encoded form; the cipher decodes it when needed and takes empty bytes as a session
  // without this ratchet.
  s.pq_ratchet_state = std::move(m.pq_ratchet_state);
  return s;
}

// The inverse of decode: a field added to one must be added to the other, or it is lost the next
// time the session is stored. Optional parts are written only if present.
Bytes SessionState::encode() const {
  Scrubbed<proto::SessionStructure> p;
  auto& m = p.m;
  m.session_version = session_version;
  m.local_identity_public = local_identity;
  m.remote_identity_public = remote_identity;
  m.root_key = root_key;
  m.previous_counter = previous_counter;
  if (sender_chain) m.sender_chain = chain_to(*sender_chain);
  m.receiver_chains.reserve(receiver_chains.size());
  for (const auto& c : receiver_chains) m.receiver_chains.push_back(chain_to(c));
  if (pending_pre_key) {
    m.pending_pre_key =
        proto::SessionStructure_PendingPreKey{pending_pre_key->pre_key_id, pending_pre_key->base_key,
                                              pending_pre_key->signed_pre_key_id, pending_pre_key->timestamp_seconds};
  }
  m.remote_registration_id = remote_registration_id;
  m.local_registration_id = local_registration_id;
  m.needs_refresh = needs_refresh;
  m.alice_base_key = alice_base_key;
  if (pending_kyber_pre_key) {
    m.pending_kyber_pre_key = proto::SessionStructure_PendingKyberPreKey{pending_kyber_pre_key->pre_key_id,
                                                                         pending_kyber_pre_key->ciphertext};
  }
  m.pq_ratchet_state = pq_ratchet_state;
  return platform::proto::encode(m);
}

// An absent key gets its own error, while bytes that are present but malformed get the one from
// deserialize.
Result<IdentityKey> SessionState::remote_identity_key() const {
  if (remote_identity.empty()) return std::unexpected(SignalError::invalid_session("missing remote identity key"));
  return IdentityKey::deserialize(remote_identity);
}

Result<IdentityKey> SessionState::local_identity_key() const { return IdentityKey::deserialize(local_identity); }

// Compares serialised keys, the form in which chains hold them. The pointer refers into
// receiver_chains and is invalid once that vector grows or shrinks.
ChainState* SessionState::find_receiver_chain(const PublicKey& ratchet_key) {
  const Bytes wanted = ratchet_key.serialize();
  for (auto& chain : receiver_chains) {
    if (chain.ratchet_key == wanted) return &chain;
  }
  return nullptr;
}

// The private ratchet key is left unset, because the key pair of a receiving chain belongs to the
// peer. The new chain goes to the end, and beyond the limit the front one, the oldest, is dropped.
void SessionState::add_receiver_chain(const PublicKey& ratchet_key, ByteView chain_key) {
  ChainState chain;
  chain.ratchet_key = ratchet_key.serialize();
  chain.chain_key.assign(chain_key.begin(), chain_key.end());
  receiver_chains.push_back(std::move(chain));
  while (receiver_chains.size() > kMaxReceiverChains) receiver_chains.erase(receiver_chains.begin());
}

// Sending needs a sending chain and a post-quantum state. An acknowledged session has no age
// limit; one still waiting for an answer expires.
bool SessionState::has_usable_sender_chain(std::chrono::system_clock::time_point now) const {
  if (!sender_chain || pq_ratchet_state.empty()) return false;
  if (!pending_pre_key) return true;
  const auto created = std::chrono::system_clock::time_point(std::chrono::seconds(pending_pre_key->timestamp_seconds));
  // The limit is inclusive: a session created at second 1000 can still send at exactly 1000 s plus
  // the maximum age, but not after it.
  return now <= created + kMaxUnacknowledgedSessionAge;
}

// Has three outcomes: an error for undecodable bytes, an empty optional for no current session, or
// a decoded copy.
Result<std::optional<SessionState>> current_session_state(const SessionRecord& record) {
  if (!record.current_session()) return std::optional<SessionState>{};
  auto state = SessionState::decode(*record.current_session());
  if (!state) return std::unexpected(state.error());
  return std::optional<SessionState>(std::move(*state));
}

namespace {
// Shared by the number getters below: turns a missing current session into an invalid-state error
// naming the call, and otherwise applies f to the decoded state.
template <typename F>
auto with_current(const SessionRecord& record, const char* call, F f) -> Result<std::uint32_t> {
  auto state = current_session_state(record);
  if (!state) return std::unexpected(state.error());
  if (!*state) return std::unexpected(no_current_session(call));
  return f(**state);
}
}  // namespace

Result<std::uint32_t> session_version(const SessionRecord& record) {
  // A stored version of 0 is reported as 2; other values are returned unchanged.
  return with_current(record, "session_version",
                      [](const SessionState& s) { return s.session_version == 0 ? 2u : s.session_version; });
}

Result<std::uint32_t> remote_registration_id(const SessionRecord& record) {
  return with_current(record, "remote_registration_id", [](const SessionState& s) { return s.remote_registration_id; });
}

Result<std::uint32_t> local_registration_id(const SessionRecord& record) {
  return with_current(record, "local_registration_id", [](const SessionState& s) { return s.local_registration_id; });
}

// No current session gives false here rather than the error the getters above return, so a caller
// can ask before any session exists.
Result<bool> has_usable_sender_chain(const SessionRecord& record, std::chrono::system_clock::time_point now) {
  auto state = current_session_state(record);
  if (!state) return std::unexpected(state.error());
  return *state && (*state)->has_usable_sender_chain(now);
}

void archive_current_state(SessionRecord& record) {
  auto& current = record.current_session();
  auto& previous = record.previous_sessions();
  if (current) {
    // Inserting at the front keeps the archive newest first, which decrypt_with_record relies on
    // for its search order.
    previous.insert(previous.begin(), std::move(*current));
    // Moving the bytes out leaves the optional still holding a value, so it must be reset to mean
    // no current session.
    current.reset();
  }
  // Also trims when there was no current state. The entries at the back are the oldest, and their
  // bytes are wiped before removal.
  while (previous.size() > kMaxArchivedStates) {
    secure_wipe(previous.back());
    previous.pop_back();
  }
}

// Archiving must come first, since the assignment would otherwise overwrite the current state.
// With current A and archive B, promoting C gives current C and archive A, B.
void promote_state(SessionRecord& record, const SessionState& state) {
  archive_current_state(record);
  record.current_session() = state.encode();
}

}  // namespace platform::signal
