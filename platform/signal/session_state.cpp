#include "platform/signal/session_state.hpp"

#include <algorithm>

#include "platform/signal/wire.hpp"

namespace platform::signal {

namespace {

using wire::Field;

std::unexpected<SignalError> bad_protobuf() { return std::unexpected(SignalError::invalid_protobuf()); }

bool is_bytes(const Field& f) { return f.type == wire::Length; }
bool is_varint(const Field& f) { return f.type == wire::Varint; }
Bytes to_bytes(ByteView v) { return Bytes(v.begin(), v.end()); }

Result<MessageKeySeed> decode_message_key(ByteView bytes) {
  MessageKeySeed key;
  wire::Reader r(bytes);
  while (auto f = r.next()) {
    if (f->number == 1 && is_varint(*f)) {
      key.index = static_cast<std::uint32_t>(f->value);
    } else if (f->number == 5 && is_bytes(*f)) {
      key.seed = to_bytes(f->bytes);
    } else if (f->number == 1 || f->number == 5) {
      return bad_protobuf();
    }
  }
  if (r.failed()) return bad_protobuf();
  return key;
}

Result<ChainState> decode_chain(ByteView bytes) {
  ChainState chain;
  wire::Reader r(bytes);
  while (auto f = r.next()) {
    switch (f->number) {
      case 1:
        if (!is_bytes(*f)) return bad_protobuf();
        chain.ratchet_key = to_bytes(f->bytes);
        break;
      case 2:
        if (!is_bytes(*f)) return bad_protobuf();
        chain.ratchet_private_key = to_bytes(f->bytes);
        break;
      case 3: {
        if (!is_bytes(*f)) return bad_protobuf();
        wire::Reader ck(f->bytes);
        while (auto g = ck.next()) {
          if (g->number == 1 && is_varint(*g)) chain.index = static_cast<std::uint32_t>(g->value);
          else if (g->number == 2 && is_bytes(*g)) chain.chain_key = to_bytes(g->bytes);
          else if (g->number == 1 || g->number == 2) return bad_protobuf();
        }
        if (ck.failed()) return bad_protobuf();
        break;
      }
      case 4: {
        if (!is_bytes(*f)) return bad_protobuf();
        auto key = decode_message_key(f->bytes);
        if (!key) return std::unexpected(key.error());
        chain.message_keys.push_back(std::move(*key));
        break;
      }
      default:
        break;
    }
  }
  if (r.failed()) return bad_protobuf();
  // A stored chain may hold more skipped keys than the ratchet keeps: the newest stay.
  if (chain.message_keys.size() > kMaxMessageKeys) {
    chain.message_keys.erase(chain.message_keys.begin(),
                             chain.message_keys.end() - static_cast<std::ptrdiff_t>(kMaxMessageKeys));
  }
  return chain;
}

Bytes encode_chain(const ChainState& chain) {
  wire::Writer w;
  w.bytes_field(1, chain.ratchet_key);
  w.bytes_field(2, chain.ratchet_private_key);
  wire::Writer ck;
  ck.varint_field(1, chain.index);
  ck.bytes_field(2, chain.chain_key);
  w.message_field(3, ck.bytes());
  secure_wipe(ck.bytes());
  for (const auto& key : chain.message_keys) {
    wire::Writer mk;
    mk.varint_field(1, key.index);
    mk.bytes_field(5, key.seed);
    w.message_field(4, mk.bytes());
    secure_wipe(mk.bytes());
  }
  return w.take();
}

Result<PendingPreKey> decode_pending_pre_key(ByteView bytes) {
  PendingPreKey p;
  wire::Reader r(bytes);
  while (auto f = r.next()) {
    if (f->number == 1 && is_varint(*f)) p.pre_key_id = static_cast<std::uint32_t>(f->value);
    else if (f->number == 2 && is_bytes(*f)) p.base_key = to_bytes(f->bytes);
    else if (f->number == 3 && is_varint(*f)) p.signed_pre_key_id = static_cast<std::uint32_t>(f->value);
    else if (f->number == 4 && is_varint(*f)) p.timestamp_seconds = f->value;
    else if (f->number >= 1 && f->number <= 4) return bad_protobuf();
  }
  if (r.failed()) return bad_protobuf();
  return p;
}

Result<PendingKyberPreKey> decode_pending_kyber(ByteView bytes) {
  PendingKyberPreKey p;
  wire::Reader r(bytes);
  while (auto f = r.next()) {
    if (f->number == 1 && is_varint(*f)) p.pre_key_id = static_cast<std::uint32_t>(f->value);
    else if (f->number == 2 && is_bytes(*f)) p.ciphertext = to_bytes(f->bytes);
    else if (f->number == 1 || f->number == 2) return bad_protobuf();
  }
  if (r.failed()) return bad_protobuf();
  return p;
}

SignalError no_current_session(const char* call) { return SignalError::invalid_state(call, "No current session"); }

}  // namespace

ChainState::~ChainState() {
  secure_wipe(ratchet_private_key);
  secure_wipe(chain_key);
}

SessionState::~SessionState() { secure_wipe(root_key); }

Result<SessionState> SessionState::decode(ByteView bytes) {
  SessionState s;
  wire::Reader r(bytes);
  while (auto f = r.next()) {
    const bool bytes_ok = is_bytes(*f), varint_ok = is_varint(*f);
    switch (f->number) {
      case 1:
        if (!varint_ok) return bad_protobuf();
        s.session_version = static_cast<std::uint32_t>(f->value);
        break;
      case 2:
        if (!bytes_ok) return bad_protobuf();
        s.local_identity = to_bytes(f->bytes);
        break;
      case 3:
        if (!bytes_ok) return bad_protobuf();
        s.remote_identity = to_bytes(f->bytes);
        break;
      case 4:
        if (!bytes_ok) return bad_protobuf();
        s.root_key = to_bytes(f->bytes);
        break;
      case 5:
        if (!varint_ok) return bad_protobuf();
        s.previous_counter = static_cast<std::uint32_t>(f->value);
        break;
      case 6: {
        if (!bytes_ok) return bad_protobuf();
        auto chain = decode_chain(f->bytes);
        if (!chain) return std::unexpected(chain.error());
        s.sender_chain = std::move(*chain);
        break;
      }
      case 7: {
        if (!bytes_ok) return bad_protobuf();
        auto chain = decode_chain(f->bytes);
        if (!chain) return std::unexpected(chain.error());
        s.receiver_chains.push_back(std::move(*chain));
        break;
      }
      case 9: {
        if (!bytes_ok) return bad_protobuf();
        auto p = decode_pending_pre_key(f->bytes);
        if (!p) return std::unexpected(p.error());
        s.pending_pre_key = std::move(*p);
        break;
      }
      case 10:
        if (!varint_ok) return bad_protobuf();
        s.remote_registration_id = static_cast<std::uint32_t>(f->value);
        break;
      case 11:
        if (!varint_ok) return bad_protobuf();
        s.local_registration_id = static_cast<std::uint32_t>(f->value);
        break;
      case 12:
        if (!varint_ok) return bad_protobuf();
        s.needs_refresh = f->value != 0;
        break;
      case 13:
        if (!bytes_ok) return bad_protobuf();
        s.alice_base_key = to_bytes(f->bytes);
        break;
      case 14: {
        if (!bytes_ok) return bad_protobuf();
        auto p = decode_pending_kyber(f->bytes);
        if (!p) return std::unexpected(p.error());
        s.pending_kyber_pre_key = std::move(*p);
        break;
      }
      case 15:
        if (!bytes_ok) return bad_protobuf();
        s.pq_ratchet_state = to_bytes(f->bytes);
        break;
      default:
        break;
    }
  }
  if (r.failed()) return bad_protobuf();
  // A stored state may hold more receiving chains than the ratchet keeps: the newest stay.
  if (s.receiver_chains.size() > kMaxReceiverChains) {
    s.receiver_chains.erase(s.receiver_chains.begin(),
                            s.receiver_chains.end() - static_cast<std::ptrdiff_t>(kMaxReceiverChains));
  }
  return s;
}

Bytes SessionState::encode() const {
  wire::Writer w;
  w.varint_field(1, session_version);
  w.bytes_field(2, local_identity);
  w.bytes_field(3, remote_identity);
  w.bytes_field(4, root_key);
  w.varint_field(5, previous_counter);
  if (sender_chain) {
    Bytes chain = encode_chain(*sender_chain);
    w.message_field(6, chain);
    secure_wipe(chain);
  }
  for (const auto& c : receiver_chains) {
    Bytes chain = encode_chain(c);
    w.message_field(7, chain);
    secure_wipe(chain);
  }
  if (pending_pre_key) {
    wire::Writer p;
    if (pending_pre_key->pre_key_id) {
      p.key(1, wire::Varint);
      p.varint(*pending_pre_key->pre_key_id);
    }
    p.bytes_field(2, pending_pre_key->base_key);
    p.varint_field(3, pending_pre_key->signed_pre_key_id);
    p.varint_field(4, pending_pre_key->timestamp_seconds);
    w.message_field(9, p.bytes());
  }
  w.varint_field(10, remote_registration_id);
  w.varint_field(11, local_registration_id);
  w.varint_field(12, needs_refresh ? 1 : 0);
  w.bytes_field(13, alice_base_key);
  if (pending_kyber_pre_key) {
    wire::Writer p;
    p.varint_field(1, pending_kyber_pre_key->pre_key_id);
    p.bytes_field(2, pending_kyber_pre_key->ciphertext);
    w.message_field(14, p.bytes());
  }
  w.bytes_field(15, pq_ratchet_state);
  return w.take();
}

Result<IdentityKey> SessionState::remote_identity_key() const {
  if (remote_identity.empty()) return std::unexpected(SignalError::invalid_session("missing remote identity key"));
  return IdentityKey::deserialize(remote_identity);
}

Result<IdentityKey> SessionState::local_identity_key() const { return IdentityKey::deserialize(local_identity); }

ChainState* SessionState::find_receiver_chain(const PublicKey& ratchet_key) {
  const Bytes wanted = ratchet_key.serialize();
  for (auto& chain : receiver_chains) {
    if (chain.ratchet_key == wanted) return &chain;
  }
  return nullptr;
}

void SessionState::add_receiver_chain(const PublicKey& ratchet_key, ByteView chain_key) {
  ChainState chain;
  chain.ratchet_key = ratchet_key.serialize();
  chain.chain_key.assign(chain_key.begin(), chain_key.end());
  receiver_chains.push_back(std::move(chain));
  while (receiver_chains.size() > kMaxReceiverChains) receiver_chains.erase(receiver_chains.begin());
}

bool SessionState::has_usable_sender_chain(std::chrono::system_clock::time_point now) const {
  if (!sender_chain || pq_ratchet_state.empty()) return false;
  if (!pending_pre_key) return true;
  const auto created = std::chrono::system_clock::time_point(std::chrono::seconds(pending_pre_key->timestamp_seconds));
  return now <= created + kMaxUnacknowledgedSessionAge;
}

Result<std::optional<SessionState>> current_session_state(const SessionRecord& record) {
  if (!record.current_session()) return std::optional<SessionState>{};
  auto state = SessionState::decode(*record.current_session());
  if (!state) return std::unexpected(state.error());
  return std::optional<SessionState>(std::move(*state));
}

namespace {
template <typename F>
auto with_current(const SessionRecord& record, const char* call, F f) -> Result<std::uint32_t> {
  auto state = current_session_state(record);
  if (!state) return std::unexpected(state.error());
  if (!*state) return std::unexpected(no_current_session(call));
  return f(**state);
}
}  // namespace

Result<std::uint32_t> session_version(const SessionRecord& record) {
  return with_current(record, "session_version",
                      [](const SessionState& s) { return s.session_version == 0 ? 2u : s.session_version; });
}

Result<std::uint32_t> remote_registration_id(const SessionRecord& record) {
  return with_current(record, "remote_registration_id", [](const SessionState& s) { return s.remote_registration_id; });
}

Result<std::uint32_t> local_registration_id(const SessionRecord& record) {
  return with_current(record, "local_registration_id", [](const SessionState& s) { return s.local_registration_id; });
}

Result<bool> has_usable_sender_chain(const SessionRecord& record, std::chrono::system_clock::time_point now) {
  auto state = current_session_state(record);
  if (!state) return std::unexpected(state.error());
  return *state && (*state)->has_usable_sender_chain(now);
}

void archive_current_state(SessionRecord& record) {
  auto& current = record.current_session();
  auto& previous = record.previous_sessions();
  if (current) {
    previous.insert(previous.begin(), std::move(*current));
    current.reset();
  }
  while (previous.size() > kMaxArchivedStates) {
    secure_wipe(previous.back());
    previous.pop_back();
  }
}

void promote_state(SessionRecord& record, const SessionState& state) {
  archive_current_state(record);
  record.current_session() = state.encode();
}

}  // namespace platform::signal
