#pragma once
// One-time pre-key record: protobuf PreKeyRecordStructure {1 id, 2 public_key, 3 private_key}.
// The keys are kept as stored and checked when used, so any record decodes whatever its keys.

#include "platform/signal/curve.hpp"

namespace platform::signal {

class PreKeyRecord {
 public:
  PreKeyRecord() = default;
  PreKeyRecord(std::uint32_t id, const KeyPair& key_pair);
  PreKeyRecord(const PreKeyRecord&) = default;
  PreKeyRecord(PreKeyRecord&&) = default;
  PreKeyRecord& operator=(const PreKeyRecord&) = default;
  PreKeyRecord& operator=(PreKeyRecord&&) = default;
  ~PreKeyRecord();

  // Malformed protobuf: invalid protobuf encoding. Empty input: the default record.
  static Result<PreKeyRecord> deserialize(ByteView serialized);
  Bytes serialize() const;

  std::uint32_t id() const { return id_; }
  Result<PublicKey> public_key() const { return PublicKey::deserialize(public_key_); }
  Result<PrivateKey> private_key() const { return PrivateKey::deserialize(private_key_); }
  Result<KeyPair> key_pair() const;

 private:
  std::uint32_t id_ = 0;
  Bytes public_key_;
  Bytes private_key_;
};

}  // namespace platform::signal
