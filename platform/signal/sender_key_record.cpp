/*
 * Converts group sender-key records between memory and protobuf bytes, and wipes their secrets
 * when a record is destroyed. Two private helpers map a single state in each direction;
 * deserialize and serialize run them over the whole list and keep its order, which matters because
 * group sending uses the first state.
 */
#include "platform/signal/sender_key_record.hpp"

#include "platform/signal/proto/records.pb.hpp"
#include "platform/signal/proto_codec.hpp"

namespace platform::signal {

namespace {

using StateProto = proto::SenderKeyStateStructure;

// Moves the key bytes out of p, so p must not be read for them afterwards. An absent chain or
// signing key stays an empty optional, which users of the state must test for.
SenderKeyState state_from(StateProto& p) {
  SenderKeyState s;
  s.chain_id = p.chain_id;
  if (p.sender_chain_key)
    s.chain_key = SenderChainKey{p.sender_chain_key->iteration, std::move(p.sender_chain_key->seed)};
  if (p.sender_signing_key) {
    s.signing_key =
        SenderSigningKey{std::move(p.sender_signing_key->public_), std::move(p.sender_signing_key->private_)};
  }
  s.message_keys.reserve(p.sender_message_keys.size());
  for (auto& k : p.sender_message_keys) s.message_keys.push_back(SenderMessageKey{k.iteration, std::move(k.seed)});
  s.message_version = p.message_version;
  return s;
}

// Copies where state_from moves, because the record stays in use after it is written.
StateProto state_to(const SenderKeyState& s) {
  StateProto p;
  p.chain_id = s.chain_id;
  if (s.chain_key) p.sender_chain_key = StateProto::SenderChainKey{s.chain_key->iteration, s.chain_key->seed};
  if (s.signing_key)
    p.sender_signing_key = StateProto::SenderSigningKey{s.signing_key->public_key, s.signing_key->private_key};
  p.sender_message_keys.reserve(s.message_keys.size());
  for (const auto& k : s.message_keys)
    p.sender_message_keys.push_back(StateProto::SenderMessageKey{k.iteration, k.seed});
  p.message_version = s.message_version;
  return p;
}

}  // namespace

// A copied record owns its own seeds and wipes them here; a moved-from one has an empty vector, so
// the loop does nothing.
SenderKeyRecord::~SenderKeyRecord() {
  for (auto& s : states_) {
    if (s.chain_key) secure_wipe(s.chain_key->seed);
    if (s.signing_key) secure_wipe(s.signing_key->private_key);
    for (auto& m : s.message_keys) secure_wipe(m.seed);
  }
}

Result<SenderKeyRecord> SenderKeyRecord::deserialize(ByteView serialized) {
  Scrubbed<proto::SenderKeyRecordStructure> p;
  if (!decode_into(p, serialized)) return std::unexpected(SignalError::invalid_protobuf());
  SenderKeyRecord record;
  record.states_.reserve(p.m.sender_key_states.size());
  for (auto& s : p.m.sender_key_states) record.states_.push_back(state_from(s));
  return record;
}

Bytes SenderKeyRecord::serialize() const {
  Scrubbed<proto::SenderKeyRecordStructure> p;
  p.m.sender_key_states.reserve(states_.size());
  for (const auto& s : states_) p.m.sender_key_states.push_back(state_to(s));
  return platform::proto::encode(p.m);
}

}  // namespace platform::signal
