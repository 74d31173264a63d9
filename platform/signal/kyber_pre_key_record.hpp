#pragma once
// Post-quantum pre-key record: the signed pre-key layout holding a KEM key pair, signed with
// the identity key over the serialised KEM public key.

#include "platform/signal/kem_keys.hpp"
#include "platform/signal/signed_pre_key_record.hpp"

namespace platform::signal {

class KyberPreKeyRecord {
 public:
  KyberPreKeyRecord() = default;
  KyberPreKeyRecord(std::uint32_t id, std::uint64_t timestamp, const KemKeyPair& key_pair, ByteView signature);
  explicit KyberPreKeyRecord(SignedPreKeyRecordStructure structure) : s_(std::move(structure)) {}

  static Result<KyberPreKeyRecord> deserialize(ByteView serialized);
  Bytes serialize() const { return signed_pre_key_record_encode(s_); }

  std::uint32_t id() const { return s_.id; }
  std::uint64_t timestamp() const { return s_.timestamp; }
  const Bytes& signature() const { return s_.signature; }
  Result<KemPublicKey> public_key() const { return KemPublicKey::deserialize(s_.public_key); }
  Result<KemSecretKey> secret_key() const { return KemSecretKey::deserialize(s_.private_key); }
  Result<KemKeyPair> key_pair() const;
  const SignedPreKeyRecordStructure& structure() const { return s_; }

 private:
  SignedPreKeyRecordStructure s_;
};

}  // namespace platform::signal
