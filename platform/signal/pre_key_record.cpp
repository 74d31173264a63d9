/*
 * Turns a stored pre-key record into bytes and back, and into a usable key pair on request. The
 * private key passes through scrubbed messages on the way, so the copies left there are wiped.
 */
#include "platform/signal/pre_key_record.hpp"

#include "platform/signal/proto/records.pb.hpp"
#include "platform/signal/proto_codec.hpp"

namespace platform::signal {

PreKeyRecord::PreKeyRecord(std::uint32_t id, const KeyPair& key_pair)
    : id_(id), public_key_(key_pair.public_key.serialize()), private_key_(key_pair.private_key.serialize()) {}

PreKeyRecord::~PreKeyRecord() { secure_wipe(private_key_); }

Result<KeyPair> PreKeyRecord::key_pair() const {
  // Parses both keys anew at each call; the public key goes first, so its error is the one
  // reported when both are malformed.
  auto pub = public_key();
  if (!pub) return std::unexpected(pub.error());
  auto priv = private_key();
  if (!priv) return std::unexpected(priv.error());
  return KeyPair{*pub, *priv};
}

Result<PreKeyRecord> PreKeyRecord::deserialize(ByteView serialized) {
  Scrubbed<proto::PreKeyRecordStructure> s;
  if (!decode_into(s, serialized)) return std::unexpected(SignalError::invalid_protobuf());
  PreKeyRecord record;
  record.id_ = s.m.id;
  record.public_key_ = std::move(s.m.public_key);
  record.private_key_ = std::move(s.m.private_key);
  return record;
}

Bytes PreKeyRecord::serialize() const {
  Scrubbed<proto::PreKeyRecordStructure> s;
  s.m.id = id_;
  s.m.public_key = public_key_;
  s.m.private_key = private_key_;
  return platform::proto::encode(s.m);
}

}  // namespace platform::signal
