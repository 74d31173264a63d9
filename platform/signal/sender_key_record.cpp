#include "platform/signal/sender_key_record.hpp"

#include "platform/signal/wire.hpp"

namespace platform::signal {

namespace {

// Group nesting budgets: 100 at the record, one less at each level inside it.
constexpr int kRecordBudget = 100;

Bytes encode_iteration_seed(std::uint32_t iteration, const Bytes& seed) {
  wire::Writer w;
  w.varint_field(1, iteration);
  w.bytes_field(2, seed);
  return w.take();
}

bool decode_iteration_seed(ByteView bytes, int budget, std::uint32_t& iteration, Bytes& seed) {
  wire::Reader r(bytes, budget);
  while (auto f = r.next()) {
    if (f->number == 1) {
      if (f->type != wire::Varint) return false;
      iteration = static_cast<std::uint32_t>(f->value);
    } else if (f->number == 2) {
      if (f->type != wire::Length) return false;
      seed.assign(f->bytes.begin(), f->bytes.end());
    }
  }
  return !r.failed();
}

bool decode_signing_key(ByteView bytes, int budget, SenderSigningKey& key) {
  wire::Reader r(bytes, budget);
  while (auto f = r.next()) {
    if (f->number == 1 || f->number == 2) {
      if (f->type != wire::Length) return false;
      (f->number == 1 ? key.public_key : key.private_key).assign(f->bytes.begin(), f->bytes.end());
    }
  }
  return !r.failed();
}

Bytes encode_state(const SenderKeyState& s) {
  wire::Writer w;
  w.varint_field(1, s.chain_id);
  if (s.chain_key) w.message_field(2, encode_iteration_seed(s.chain_key->iteration, s.chain_key->seed));
  if (s.signing_key) {
    wire::Writer k;
    k.bytes_field(1, s.signing_key->public_key);
    k.bytes_field(2, s.signing_key->private_key);
    w.message_field(3, k.bytes());
    secure_wipe(k.bytes());
  }
  for (const auto& m : s.message_keys) w.message_field(4, encode_iteration_seed(m.iteration, m.seed));
  w.varint_field(5, s.message_version);
  return w.take();
}

bool decode_state(ByteView bytes, int budget, SenderKeyState& s) {
  wire::Reader r(bytes, budget);
  while (auto f = r.next()) {
    switch (f->number) {
      case 1:
      case 5:
        if (f->type != wire::Varint) return false;
        (f->number == 1 ? s.chain_id : s.message_version) = static_cast<std::uint32_t>(f->value);
        break;
      case 2: {
        if (f->type != wire::Length) return false;
        // A repeated embedded message merges into the earlier one.
        if (!s.chain_key) s.chain_key.emplace();
        if (!decode_iteration_seed(f->bytes, budget - 1, s.chain_key->iteration, s.chain_key->seed)) return false;
        break;
      }
      case 3:
        if (f->type != wire::Length) return false;
        if (!s.signing_key) s.signing_key.emplace();
        if (!decode_signing_key(f->bytes, budget - 1, *s.signing_key)) return false;
        break;
      case 4: {
        if (f->type != wire::Length) return false;
        SenderMessageKey key;
        if (!decode_iteration_seed(f->bytes, budget - 1, key.iteration, key.seed)) return false;
        s.message_keys.push_back(std::move(key));
        break;
      }
      default:
        break;
    }
  }
  return !r.failed();
}

}  // namespace

SenderKeyRecord::~SenderKeyRecord() {
  for (auto& s : states_) {
    if (s.chain_key) secure_wipe(s.chain_key->seed);
    if (s.signing_key) secure_wipe(s.signing_key->private_key);
    for (auto& m : s.message_keys) secure_wipe(m.seed);
  }
}

Result<SenderKeyRecord> SenderKeyRecord::deserialize(ByteView serialized) {
  SenderKeyRecord record;
  wire::Reader r(serialized, kRecordBudget);
  while (auto f = r.next()) {
    if (f->number != 1) continue;
    if (f->type != wire::Length) return std::unexpected(SignalError::invalid_protobuf());
    SenderKeyState state;
    if (!decode_state(f->bytes, kRecordBudget - 1, state)) return std::unexpected(SignalError::invalid_protobuf());
    record.states_.push_back(std::move(state));
  }
  if (r.failed()) return std::unexpected(SignalError::invalid_protobuf());
  return record;
}

Bytes SenderKeyRecord::serialize() const {
  wire::Writer w;
  for (const auto& s : states_) {
    auto state = encode_state(s);
    w.message_field(1, state);
    secure_wipe(state);
  }
  return w.take();
}

}  // namespace platform::signal
