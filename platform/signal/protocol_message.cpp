/*
 * Builds and parses the session messages. Creating one fills the fields and their encoding
 * together; parsing checks the version byte, decodes the protobuf, checks required fields and
 * keys, and keeps a copy of the input. A SignalMessage is parsed before its MAC can be checked, so
 * a parsed message is unauthenticated until verify_mac succeeds with the session's key. A
 * PreKeySignalMessage wraps a whole serialised SignalMessage and parses it as part of its own
 * parsing.
 */
#include "platform/signal/protocol_message.hpp"

#include <algorithm>

#include "platform/signal/hash.hpp"
#include "platform/signal/proto/wire.pb.hpp"
#include "platform/signal/proto_codec.hpp"

namespace platform::signal {

namespace {

// Version 4 gives 0x44 and version 3 gives 0x34: the low nibble names the newest version this code
// knows, whatever the message uses.
std::uint8_t version_byte(std::uint8_t version) {
  return static_cast<std::uint8_t>((version << 4) | kCiphertextMessageCurrentVersion);
}

// The version in the high nibble of the first byte must be 3 or 4.
Result<std::uint8_t> check_version(ByteView serialized) {
  // Needs at least one byte, which both callers check first; 0x34 >> 4 is 3 and passes, 0x24 >> 4
  // is 2 and is refused as legacy.
  const std::uint8_t version = serialized[0] >> 4;
  if (version < kCiphertextMessagePreKyberVersion) {
    return std::unexpected(SignalError::legacy_ciphertext_version(version));
  }
  if (version > kCiphertextMessageCurrentVersion) {
    return std::unexpected(SignalError::unrecognized_ciphertext_version(version));
  }
  return version;
}

// The order sender, receiver, message is part of the format: swapping the identities gives a
// different MAC, so both sides pass the message's sender first.
std::array<std::uint8_t, 32> compute_mac(const IdentityKey& sender, const IdentityKey& receiver, ByteView mac_key,
                                         ByteView message) {
  HmacSha256 mac(mac_key);
  mac.update(sender.serialize());
  mac.update(receiver.serialize());
  mac.update(message);
  return mac.finish();
}

}  // namespace

SignalMessage SignalMessage::create(std::uint8_t message_version, ByteView mac_key, const PublicKey& sender_ratchet_key,
                                    std::uint32_t counter, std::uint32_t previous_counter, ByteView ciphertext,
                                    const IdentityKey& sender_identity, const IdentityKey& receiver_identity,
                                    ByteView pq_ratchet) {
  SignalMessage m(message_version, sender_ratchet_key);
  m.counter_ = counter;
  m.previous_counter_ = previous_counter;
  m.ciphertext_.assign(ciphertext.begin(), ciphertext.end());
  m.pq_ratchet_.assign(pq_ratchet.begin(), pq_ratchet.end());

  proto::SignalMessage p;
  p.ratchet_key = sender_ratchet_key.serialize();
  p.counter = counter;
  p.previous_counter = previous_counter;
  p.ciphertext = m.ciphertext_;
  // An absent field and an empty one read back the same, so an empty ratchet message is left out.
  if (!pq_ratchet.empty()) p.pq_ratchet = m.pq_ratchet_;
  const std::uint8_t version = version_byte(message_version);
  Bytes out = encode_after(ByteView(&version, 1), p, kMacSize);
  // The MAC covers the version byte and the protobuf, so it is computed before anything is
  // appended to them.
  auto mac = compute_mac(sender_identity, receiver_identity, mac_key, out);
  out.insert(out.end(), mac.begin(), mac.begin() + kMacSize);
  m.serialized_ = std::move(out);
  return m;
}

Result<SignalMessage> SignalMessage::deserialize(ByteView serialized) {
  // Nine bytes at least, for the version byte and the MAC; below that the length passed to subspan
  // would wrap around. Exactly nine leave an empty protobuf, which then fails on its missing
  // fields.
  if (serialized.size() < kMacSize + 1) return std::unexpected(SignalError::ciphertext_too_short(serialized.size()));
  auto version = check_version(serialized);
  if (!version) return std::unexpected(version.error());

  auto p = platform::proto::decode<proto::SignalMessage>(serialized.subspan(1, serialized.size() - 1 - kMacSize));
  if (!p || !p->ratchet_key || !p->counter || !p->ciphertext) return std::unexpected(SignalError::invalid_protobuf());
  auto ratchet_key = PublicKey::deserialize(*p->ratchet_key);
  if (!ratchet_key) return std::unexpected(ratchet_key.error());

  SignalMessage m(*version, *ratchet_key);
  m.counter_ = *p->counter;
  m.previous_counter_ = p->previous_counter.value_or(0);
  m.ciphertext_ = std::move(*p->ciphertext);
  m.pq_ratchet_ = std::move(p->pq_ratchet).value_or(Bytes{});
  // The received bytes are kept as they came since verify_mac needs them; encoding the fields
  // again might give other bytes.
  m.serialized_.assign(serialized.begin(), serialized.end());
  return m;
}

bool SignalMessage::verify_mac(const IdentityKey& sender_identity, const IdentityKey& receiver_identity,
                               ByteView mac_key) const {
  ByteView all(serialized_);
  // Both factories leave at least the eight MAC bytes in serialized_, so this subtraction cannot
  // wrap.
  auto mac = compute_mac(sender_identity, receiver_identity, mac_key, all.first(all.size() - kMacSize));
  return constant_time_equal(ByteView(mac).first(kMacSize), all.last(kMacSize));
}

PreKeySignalMessage PreKeySignalMessage::create(std::uint8_t message_version, std::uint32_t registration_id,
                                                std::optional<std::uint32_t> pre_key_id,
                                                std::uint32_t signed_pre_key_id, std::optional<KyberPayload> kyber,
                                                const PublicKey& base_key, const IdentityKey& identity_key,
                                                SignalMessage message) {
  // The protobuf takes its copies of the inner message and the Kyber ciphertext first, because
  // both arguments are moved from below.
  proto::PreKeySignalMessage p;
  p.pre_key_id = pre_key_id;
  p.base_key = base_key.serialize();
  p.identity_key = identity_key.serialize();
  p.message = message.serialized();
  p.registration_id = registration_id;
  p.signed_pre_key_id = signed_pre_key_id;
  if (kyber) {
    p.kyber_pre_key_id = kyber->pre_key_id;
    p.kyber_ciphertext = kyber->ciphertext;
  }
  const std::uint8_t version = version_byte(message_version);

  PreKeySignalMessage m(base_key, identity_key, std::move(message));
  m.version_ = message_version;
  m.registration_id_ = registration_id;
  m.pre_key_id_ = pre_key_id;
  m.signed_pre_key_id_ = signed_pre_key_id;
  m.kyber_ = std::move(kyber);
  m.serialized_ = encode_after(ByteView(&version, 1), p);
  return m;
}

Result<PreKeySignalMessage> PreKeySignalMessage::deserialize(ByteView serialized) {
  if (serialized.empty()) return std::unexpected(SignalError::ciphertext_too_short(0));
  auto version = check_version(serialized);
  if (!version) return std::unexpected(version.error());

  auto p = platform::proto::decode<proto::PreKeySignalMessage>(serialized.subspan(1));
  if (!p || !p->base_key || !p->identity_key || !p->message || !p->signed_pre_key_id) {
    return std::unexpected(SignalError::invalid_protobuf());
  }
  // The post-quantum part comes as a pair or not at all.
  if (p->kyber_pre_key_id.has_value() != p->kyber_ciphertext.has_value()) {
    return std::unexpected(SignalError::invalid_protobuf());
  }
  auto base_key = PublicKey::deserialize(*p->base_key);
  if (!base_key) return std::unexpected(base_key.error());
  auto identity_key = IdentityKey::deserialize(*p->identity_key);
  if (!identity_key) return std::unexpected(identity_key.error());
  auto message = SignalMessage::deserialize(*p->message);
  if (!message) return std::unexpected(message.error());

  PreKeySignalMessage m(*base_key, *identity_key, std::move(*message));
  m.version_ = *version;
  // A missing registration id reads as 0, while a missing one-time pre-key id stays
  // distinguishable from id 0.
  m.registration_id_ = p->registration_id.value_or(0);
  m.pre_key_id_ = p->pre_key_id;
  m.signed_pre_key_id_ = *p->signed_pre_key_id;
  if (p->kyber_pre_key_id) m.kyber_ = KyberPayload{*p->kyber_pre_key_id, std::move(*p->kyber_ciphertext)};
  m.serialized_.assign(serialized.begin(), serialized.end());
  return m;
}

Result<PlaintextContent> PlaintextContent::deserialize(ByteView serialized) {
  if (serialized.empty()) return std::unexpected(SignalError::ciphertext_too_short(0));
  // Having passed these two checks, the content holds at least the identifier byte, which body()
  // relies on when it skips one.
  if (serialized[0] != kIdentifierByte)
    return std::unexpected(SignalError::unrecognized_message_version(serialized[0]));
  return PlaintextContent(Bytes(serialized.begin(), serialized.end()));
}

std::uint32_t CiphertextMessage::envelope_type() const {
  // Whisper's enum value is 2 but its envelope type is 1; the other types' enum values are used
  // unchanged.
  return type == CiphertextMessageType::Whisper ? 1 : static_cast<std::uint32_t>(type);
}

}  // namespace platform::signal
