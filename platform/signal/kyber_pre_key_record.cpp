/*
 * Keeps a KEM key pair in the signed pre-key structure, both keys in serialised form with their
 * type byte, and rebuilds the key objects on request.
 */
#include "platform/signal/kyber_pre_key_record.hpp"

namespace platform::signal {

KyberPreKeyRecord::KyberPreKeyRecord(std::uint32_t id, std::uint64_t timestamp, const KemKeyPair& key_pair,
                                     ByteView signature) {
  s_.id = id;
  s_.timestamp = timestamp;
  s_.public_key = key_pair.public_key().serialize();
  s_.private_key = key_pair.secret_key().serialize();
  s_.signature.assign(signature.begin(), signature.end());
}

// Decodes the record layout without building KEM keys, so success here does not promise that
// key_pair() will succeed.
Result<KyberPreKeyRecord> KyberPreKeyRecord::deserialize(ByteView serialized) {
  auto s = signed_pre_key_record_decode(serialized);
  if (!s) return std::unexpected(s.error());
  return KyberPreKeyRecord(std::move(*s));
}

// Type and length are checked on every call, and the public key's error is reported first.
Result<KemKeyPair> KyberPreKeyRecord::key_pair() const {
  auto pub = public_key();
  if (!pub) return std::unexpected(pub.error());
  auto secret = secret_key();
  if (!secret) return std::unexpected(secret.error());
  return KemKeyPair(std::move(*pub), std::move(*secret));
}

}  // namespace platform::signal
