#pragma once
// Identity keys: the long-term Curve25519 key of an account identity, and its key pair in the
// serialised form the client store keeps (a protobuf of the public and the private key).

#include "platform/signal/curve.hpp"

namespace platform::signal {

class IdentityKey {
 public:
  explicit IdentityKey(PublicKey key) : key_(key) {}
  static Result<IdentityKey> deserialize(ByteView serialized);

  const PublicKey& public_key() const { return key_; }
  Bytes serialize() const { return key_.serialize(); }

  // Checks `signature` as this key's signature of `other` (made by sign_alternate_identity).
  bool verify_alternate_identity(const IdentityKey& other, ByteView signature) const;

  bool operator==(const IdentityKey&) const = default;

 private:
  PublicKey key_;
};

class IdentityKeyPair {
 public:
  IdentityKeyPair(IdentityKey identity_key, PrivateKey private_key)
      : identity_key_(identity_key), private_key_(private_key) {}
  static IdentityKeyPair generate();
  // 0x0A 0x21, the 33-byte public key, 0x12 0x20, the 32-byte private key (protobuf fields 1 and
  // 2; others skipped). Malformed protobuf: invalid protobuf encoding; bad keys: key errors.
  static Result<IdentityKeyPair> deserialize(ByteView serialized);
  Bytes serialize() const;

  const IdentityKey& identity_key() const { return identity_key_; }
  const PublicKey& public_key() const { return identity_key_.public_key(); }
  const PrivateKey& private_key() const { return private_key_; }

  // Signs another identity of the same account (the PNI identity signing the ACI identity, say),
  // so that peers can link the two.
  Signature sign_alternate_identity(const IdentityKey& other) const;

 private:
  IdentityKey identity_key_;
  PrivateKey private_key_;
};

}  // namespace platform::signal
