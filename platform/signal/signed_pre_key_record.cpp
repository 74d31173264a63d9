#include "platform/signal/signed_pre_key_record.hpp"

#include "platform/signal/wire.hpp"

namespace platform::signal {

SignedPreKeyRecordStructure::~SignedPreKeyRecordStructure() { secure_wipe(private_key); }

Bytes signed_pre_key_record_encode(const SignedPreKeyRecordStructure& record) {
  wire::Writer w;
  w.varint_field(1, record.id);
  w.bytes_field(2, record.public_key);
  w.bytes_field(3, record.private_key);
  w.bytes_field(4, record.signature);
  w.fixed64_field(5, record.timestamp);
  return w.take();
}

Result<SignedPreKeyRecordStructure> signed_pre_key_record_decode(ByteView bytes) {
  SignedPreKeyRecordStructure record;
  wire::Reader reader(bytes);
  while (auto field = reader.next()) {
    auto want = [&](wire::WireType type) { return field->type == type; };
    switch (field->number) {
      case 1:
        if (!want(wire::Varint)) return std::unexpected(SignalError::invalid_protobuf());
        record.id = static_cast<std::uint32_t>(field->value);
        break;
      case 2:
      case 3:
      case 4: {
        if (!want(wire::Length)) return std::unexpected(SignalError::invalid_protobuf());
        Bytes& target = field->number == 2 ? record.public_key
                        : field->number == 3 ? record.private_key
                                             : record.signature;
        target.assign(field->bytes.begin(), field->bytes.end());
        break;
      }
      case 5:
        if (!want(wire::Fixed64)) return std::unexpected(SignalError::invalid_protobuf());
        record.timestamp = field->value;
        break;
      default:
        break;
    }
  }
  if (reader.failed()) return std::unexpected(SignalError::invalid_protobuf());
  return record;
}

SignedPreKeyRecord::SignedPreKeyRecord(std::uint32_t id, std::uint64_t timestamp, const KeyPair& key_pair,
                                       ByteView signature) {
  s_.id = id;
  s_.timestamp = timestamp;
  s_.public_key = key_pair.public_key.serialize();
  s_.private_key = key_pair.private_key.serialize();
  s_.signature.assign(signature.begin(), signature.end());
}

Result<SignedPreKeyRecord> SignedPreKeyRecord::deserialize(ByteView serialized) {
  auto s = signed_pre_key_record_decode(serialized);
  if (!s) return std::unexpected(s.error());
  return SignedPreKeyRecord(std::move(*s));
}

Result<KeyPair> SignedPreKeyRecord::key_pair() const {
  auto pub = public_key();
  if (!pub) return std::unexpected(pub.error());
  auto priv = private_key();
  if (!priv) return std::unexpected(priv.error());
  return KeyPair{*pub, *priv};
}

}  // namespace platform::signal
