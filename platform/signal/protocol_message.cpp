#include "platform/signal/protocol_message.hpp"

#include <algorithm>

#include "platform/signal/hash.hpp"
#include "platform/signal/wire.hpp"

namespace platform::signal {

namespace {

std::uint8_t version_byte(std::uint8_t version) {
  return static_cast<std::uint8_t>((version << 4) | kCiphertextMessageCurrentVersion);
}

// The version in the high nibble of the first byte must be 3 or 4.
Result<std::uint8_t> check_version(ByteView serialized) {
  const std::uint8_t version = serialized[0] >> 4;
  if (version < kCiphertextMessagePreKyberVersion) {
    return std::unexpected(SignalError::legacy_ciphertext_version(version));
  }
  if (version > kCiphertextMessageCurrentVersion) {
    return std::unexpected(SignalError::unrecognized_ciphertext_version(version));
  }
  return version;
}

std::array<std::uint8_t, 32> compute_mac(const IdentityKey& sender, const IdentityKey& receiver, ByteView mac_key,
                                         ByteView message) {
  HmacSha256 mac(mac_key);
  mac.update(sender.serialize());
  mac.update(receiver.serialize());
  mac.update(message);
  return mac.finish();
}

void varint_always(wire::Writer& w, std::uint32_t field, std::uint64_t value) {
  w.key(field, wire::Varint);
  w.varint(value);
}

}  // namespace

SignalMessage SignalMessage::create(std::uint8_t message_version, ByteView mac_key,
                                    const PublicKey& sender_ratchet_key, std::uint32_t counter,
                                    std::uint32_t previous_counter, ByteView ciphertext,
                                    const IdentityKey& sender_identity, const IdentityKey& receiver_identity,
                                    ByteView pq_ratchet) {
  SignalMessage m(message_version, sender_ratchet_key);
  m.counter_ = counter;
  m.previous_counter_ = previous_counter;
  m.ciphertext_.assign(ciphertext.begin(), ciphertext.end());
  m.pq_ratchet_.assign(pq_ratchet.begin(), pq_ratchet.end());

  wire::Writer w;
  w.bytes().push_back(version_byte(message_version));
  w.message_field(1, sender_ratchet_key.serialize());
  varint_always(w, 2, counter);
  varint_always(w, 3, previous_counter);
  w.message_field(4, ciphertext);
  w.bytes_field(5, pq_ratchet);
  auto mac = compute_mac(sender_identity, receiver_identity, mac_key, w.bytes());
  w.bytes().insert(w.bytes().end(), mac.begin(), mac.begin() + kMacSize);
  m.serialized_ = w.take();
  return m;
}

Result<SignalMessage> SignalMessage::deserialize(ByteView serialized) {
  if (serialized.size() < kMacSize + 1) return std::unexpected(SignalError::ciphertext_too_short(serialized.size()));
  auto version = check_version(serialized);
  if (!version) return std::unexpected(version.error());

  std::optional<PublicKey> ratchet_key;
  std::optional<std::uint32_t> counter;
  std::uint32_t previous_counter = 0;
  std::optional<Bytes> ciphertext;
  Bytes pq_ratchet;
  wire::Reader r(serialized.subspan(1, serialized.size() - 1 - kMacSize));
  while (auto f = r.next()) {
    const bool is_bytes = f->type == wire::Length, is_varint = f->type == wire::Varint;
    if (f->number == 1 && is_bytes) {
      auto key = PublicKey::deserialize(f->bytes);
      if (!key) return std::unexpected(key.error());
      ratchet_key = *key;
    } else if (f->number == 2 && is_varint) {
      counter = static_cast<std::uint32_t>(f->value);
    } else if (f->number == 3 && is_varint) {
      previous_counter = static_cast<std::uint32_t>(f->value);
    } else if (f->number == 4 && is_bytes) {
      ciphertext = Bytes(f->bytes.begin(), f->bytes.end());
    } else if (f->number == 5 && is_bytes) {
      pq_ratchet.assign(f->bytes.begin(), f->bytes.end());
    } else if (f->number >= 1 && f->number <= 5) {
      return std::unexpected(SignalError::invalid_protobuf());
    }
  }
  if (r.failed() || !ratchet_key || !counter || !ciphertext) return std::unexpected(SignalError::invalid_protobuf());

  SignalMessage m(*version, *ratchet_key);
  m.counter_ = *counter;
  m.previous_counter_ = previous_counter;
  m.ciphertext_ = std::move(*ciphertext);
  m.pq_ratchet_ = std::move(pq_ratchet);
  m.serialized_.assign(serialized.begin(), serialized.end());
  return m;
}

bool SignalMessage::verify_mac(const IdentityKey& sender_identity, const IdentityKey& receiver_identity,
                               ByteView mac_key) const {
  ByteView all(serialized_);
  auto mac = compute_mac(sender_identity, receiver_identity, mac_key, all.first(all.size() - kMacSize));
  return constant_time_equal(ByteView(mac).first(kMacSize), all.last(kMacSize));
}

PreKeySignalMessage PreKeySignalMessage::create(std::uint8_t message_version, std::uint32_t registration_id,
                                                std::optional<std::uint32_t> pre_key_id,
                                                std::uint32_t signed_pre_key_id, std::optional<KyberPayload> kyber,
                                                const PublicKey& base_key, const IdentityKey& identity_key,
                                                SignalMessage message) {
  wire::Writer w;
  w.bytes().push_back(version_byte(message_version));
  if (pre_key_id) varint_always(w, 1, *pre_key_id);
  w.message_field(2, base_key.serialize());
  w.message_field(3, identity_key.serialize());
  w.message_field(4, message.serialized());
  varint_always(w, 5, registration_id);
  varint_always(w, 6, signed_pre_key_id);
  if (kyber) {
    varint_always(w, 7, kyber->pre_key_id);
    w.message_field(8, kyber->ciphertext);
  }

  PreKeySignalMessage m(base_key, identity_key, std::move(message));
  m.version_ = message_version;
  m.registration_id_ = registration_id;
  m.pre_key_id_ = pre_key_id;
  m.signed_pre_key_id_ = signed_pre_key_id;
  m.kyber_ = std::move(kyber);
  m.serialized_ = w.take();
  return m;
}

Result<PreKeySignalMessage> PreKeySignalMessage::deserialize(ByteView serialized) {
  if (serialized.empty()) return std::unexpected(SignalError::ciphertext_too_short(0));
  auto version = check_version(serialized);
  if (!version) return std::unexpected(version.error());

  std::optional<std::uint32_t> pre_key_id, signed_pre_key_id, kyber_id;
  std::uint32_t registration_id = 0;
  std::optional<PublicKey> base_key;
  std::optional<IdentityKey> identity_key;
  std::optional<SignalMessage> message;
  std::optional<Bytes> kyber_ciphertext;
  wire::Reader r(serialized.subspan(1));
  while (auto f = r.next()) {
    const bool is_bytes = f->type == wire::Length, is_varint = f->type == wire::Varint;
    const auto value = static_cast<std::uint32_t>(f->value);
    if (f->number == 1 && is_varint) {
      pre_key_id = value;
    } else if (f->number == 2 && is_bytes) {
      auto key = PublicKey::deserialize(f->bytes);
      if (!key) return std::unexpected(key.error());
      base_key = *key;
    } else if (f->number == 3 && is_bytes) {
      auto key = IdentityKey::deserialize(f->bytes);
      if (!key) return std::unexpected(key.error());
      identity_key = *key;
    } else if (f->number == 4 && is_bytes) {
      auto inner = SignalMessage::deserialize(f->bytes);
      if (!inner) return std::unexpected(inner.error());
      message = std::move(*inner);
    } else if (f->number == 5 && is_varint) {
      registration_id = value;
    } else if (f->number == 6 && is_varint) {
      signed_pre_key_id = value;
    } else if (f->number == 7 && is_varint) {
      kyber_id = value;
    } else if (f->number == 8 && is_bytes) {
      kyber_ciphertext = Bytes(f->bytes.begin(), f->bytes.end());
    } else if (f->number >= 1 && f->number <= 8) {
      return std::unexpected(SignalError::invalid_protobuf());
    }
  }
  if (r.failed() || !base_key || !identity_key || !message || !signed_pre_key_id) {
    return std::unexpected(SignalError::invalid_protobuf());
  }
  // The post-quantum part comes as a pair or not at all.
  if (kyber_id.has_value() != kyber_ciphertext.has_value()) return std::unexpected(SignalError::invalid_protobuf());

  PreKeySignalMessage m(*base_key, *identity_key, std::move(*message));
  m.version_ = *version;
  m.registration_id_ = registration_id;
  m.pre_key_id_ = pre_key_id;
  m.signed_pre_key_id_ = *signed_pre_key_id;
  if (kyber_id) m.kyber_ = KyberPayload{*kyber_id, std::move(*kyber_ciphertext)};
  m.serialized_.assign(serialized.begin(), serialized.end());
  return m;
}

Result<PlaintextContent> PlaintextContent::deserialize(ByteView serialized) {
  if (serialized.empty()) return std::unexpected(SignalError::ciphertext_too_short(0));
  if (serialized[0] != kIdentifierByte) return std::unexpected(SignalError::unrecognized_message_version(serialized[0]));
  return PlaintextContent(Bytes(serialized.begin(), serialized.end()));
}

std::uint32_t CiphertextMessage::envelope_type() const {
  return type == CiphertextMessageType::Whisper ? 1 : static_cast<std::uint32_t>(type);
}

}  // namespace platform::signal
