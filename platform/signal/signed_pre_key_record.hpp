#pragma once
// Signed pre-key records and the layout they share with post-quantum pre-key records:
// protobuf SignedPreKeyRecordStructure {1 id (varint), 2 public_key, 3 private_key,
// 4 signature, 5 timestamp (fixed64)}.

#include "platform/signal/curve.hpp"

namespace platform::signal {

struct SignedPreKeyRecordStructure {
  std::uint32_t id = 0;
  Bytes public_key;
  Bytes private_key;
  Bytes signature;
  std::uint64_t timestamp = 0;

  SignedPreKeyRecordStructure() = default;
  SignedPreKeyRecordStructure(const SignedPreKeyRecordStructure&) = default;
  SignedPreKeyRecordStructure(SignedPreKeyRecordStructure&&) = default;
  SignedPreKeyRecordStructure& operator=(const SignedPreKeyRecordStructure&) = default;
  SignedPreKeyRecordStructure& operator=(SignedPreKeyRecordStructure&&) = default;
  ~SignedPreKeyRecordStructure();

  bool operator==(const SignedPreKeyRecordStructure&) const = default;
};

// Proto3 rules: zero and empty fields are left out, in field order. An empty input decodes to
// the default structure; a repeated field keeps its last value; unknown fields are skipped.
Bytes signed_pre_key_record_encode(const SignedPreKeyRecordStructure& record);
Result<SignedPreKeyRecordStructure> signed_pre_key_record_decode(ByteView bytes);

class SignedPreKeyRecord {
 public:
  SignedPreKeyRecord() = default;
  SignedPreKeyRecord(std::uint32_t id, std::uint64_t timestamp, const KeyPair& key_pair, ByteView signature);
  explicit SignedPreKeyRecord(SignedPreKeyRecordStructure structure) : s_(std::move(structure)) {}

  static Result<SignedPreKeyRecord> deserialize(ByteView serialized);
  Bytes serialize() const { return signed_pre_key_record_encode(s_); }

  std::uint32_t id() const { return s_.id; }
  std::uint64_t timestamp() const { return s_.timestamp; }
  const Bytes& signature() const { return s_.signature; }
  Result<PublicKey> public_key() const { return PublicKey::deserialize(s_.public_key); }
  Result<PrivateKey> private_key() const { return PrivateKey::deserialize(s_.private_key); }
  Result<KeyPair> key_pair() const;
  const SignedPreKeyRecordStructure& structure() const { return s_; }

 private:
  SignedPreKeyRecordStructure s_;
};

}  // namespace platform::signal
