#include "platform/signal/pre_key_record.hpp"

#include "platform/signal/wire.hpp"

namespace platform::signal {

PreKeyRecord::PreKeyRecord(std::uint32_t id, const KeyPair& key_pair)
    : id_(id), public_key_(key_pair.public_key.serialize()), private_key_(key_pair.private_key.serialize()) {}

PreKeyRecord::~PreKeyRecord() { secure_wipe(private_key_); }

Result<KeyPair> PreKeyRecord::key_pair() const {
  auto pub = public_key();
  if (!pub) return std::unexpected(pub.error());
  auto priv = private_key();
  if (!priv) return std::unexpected(priv.error());
  return KeyPair{*pub, *priv};
}

Result<PreKeyRecord> PreKeyRecord::deserialize(ByteView serialized) {
  PreKeyRecord record;
  wire::Reader reader(serialized);
  while (auto field = reader.next()) {
    switch (field->number) {
      case 1:
        if (field->type != wire::Varint) return std::unexpected(SignalError::invalid_protobuf());
        record.id_ = static_cast<std::uint32_t>(field->value);
        break;
      case 2:
      case 3:
        if (field->type != wire::Length) return std::unexpected(SignalError::invalid_protobuf());
        (field->number == 2 ? record.public_key_ : record.private_key_).assign(field->bytes.begin(), field->bytes.end());
        break;
      default:
        break;
    }
  }
  if (reader.failed()) return std::unexpected(SignalError::invalid_protobuf());
  return record;
}

Bytes PreKeyRecord::serialize() const {
  wire::Writer w;
  w.varint_field(1, id_);
  w.bytes_field(2, public_key_);
  w.bytes_field(3, private_key_);
  return w.take();
}

}  // namespace platform::signal
