/*
 * Converts signed pre-key records between an in-memory structure, protobuf bytes and typed keys.
 * Building from a key pair and decoding from bytes both end in one SignedPreKeyRecordStructure of
 * raw bytes, and the keys are parsed from it only when an accessor asks. A malformed key inside
 * valid protobuf therefore surfaces at key_pair(), not at deserialize().
 */
#include "platform/signal/signed_pre_key_record.hpp"

#include "platform/signal/proto/records.pb.hpp"
#include "platform/signal/proto_codec.hpp"

namespace platform::signal {

// Each copy of the structure wipes its own private key bytes. Declaring a destructor suppresses
// the implicit moves, which is why the header defaults them.
SignedPreKeyRecordStructure::~SignedPreKeyRecordStructure() { secure_wipe(private_key); }

Bytes signed_pre_key_record_encode(const SignedPreKeyRecordStructure& record) {
  Scrubbed<proto::SignedPreKeyRecordStructure> s;
  s.m.id = record.id;
  s.m.public_key = record.public_key;
  s.m.private_key = record.private_key;
  s.m.signature = record.signature;
  s.m.timestamp = record.timestamp;
  return platform::proto::encode(s.m);
}

Result<SignedPreKeyRecordStructure> signed_pre_key_record_decode(ByteView bytes) {
  Scrubbed<proto::SignedPreKeyRecordStructure> s;
  if (!decode_into(s, bytes)) return std::unexpected(SignalError::invalid_protobuf());
  SignedPreKeyRecordStructure record;
  record.id = s.m.id;
  record.public_key = std::move(s.m.public_key);
  record.private_key = std::move(s.m.private_key);
  record.signature = std::move(s.m.signature);
  record.timestamp = s.m.timestamp;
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

// The public key is parsed first, so its error is the one returned when both are bad.
Result<KeyPair> SignedPreKeyRecord::key_pair() const {
  auto pub = public_key();
  if (!pub) return std::unexpected(pub.error());
  auto priv = private_key();
  if (!priv) return std::unexpected(priv.error());
  return KeyPair{*pub, *priv};
}

}  // namespace platform::signal
