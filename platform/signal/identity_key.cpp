/*
 * Parses and serialises identity keys and key pairs, and makes and checks the signature by which
 * one identity vouches for another. Signing and verifying build their input through the same
 * helper, so the covered bytes cannot drift apart. Parsing stops at the first failure and hands it
 * back as an error value.
 */
#include "platform/signal/identity_key.hpp"

#include "platform/signal/proto/records.pb.hpp"
#include "platform/signal/proto_codec.hpp"

namespace platform::signal {

namespace {

// What an alternate-identity signature covers: 32 bytes 0xFF, a domain label, then the other
// identity's serialised key. The prefix keeps these signatures apart from every other use of
// the identity key.
Bytes alternate_identity_message(const IdentityKey& other) {
  static constexpr std::string_view kLabel = "Signal_PNI_Signature";
  std::array<std::uint8_t, 32> prefix;
  prefix.fill(0xff);
  // The result is 85 bytes: 32 of prefix, 20 of label and the 33-byte serialised key. Changing any
  // part makes signatures already issued fail to verify.
  return concat({prefix, as_bytes(kLabel), other.serialize()});
}

}  // namespace

Result<IdentityKey> IdentityKey::deserialize(ByteView serialized) {
  auto key = PublicKey::deserialize(serialized);
  if (!key) return std::unexpected(key.error());
  return IdentityKey(*key);
}

bool IdentityKey::verify_alternate_identity(const IdentityKey& other, ByteView signature) const {
  return key_.verify_signature(alternate_identity_message(other), signature);
}

IdentityKeyPair IdentityKeyPair::generate() {
  auto pair = KeyPair::generate();
  return IdentityKeyPair(IdentityKey(pair.public_key), pair.private_key);
}

Result<IdentityKeyPair> IdentityKeyPair::deserialize(ByteView serialized) {
  Scrubbed<proto::IdentityKeyPairStructure> s;
  if (!decode_into(s, serialized)) return std::unexpected(SignalError::invalid_protobuf());
  // The public key is read from the message, not derived from the private key. It is parsed first,
  // so when both keys are bad the caller sees the public key's error.
  auto pub = PublicKey::deserialize(s.m.public_key);
  if (!pub) return std::unexpected(pub.error());
  auto priv = PrivateKey::deserialize(s.m.private_key);
  if (!priv) return std::unexpected(priv.error());
  return IdentityKeyPair(IdentityKey(*pub), *priv);
}

Bytes IdentityKeyPair::serialize() const {
  Scrubbed<proto::IdentityKeyPairStructure> s;
  s.m.public_key = identity_key_.serialize();
  s.m.private_key = private_key_.serialize();
  return platform::proto::encode(s.m);
}

Signature IdentityKeyPair::sign_alternate_identity(const IdentityKey& other) const {
  return private_key_.calculate_signature(alternate_identity_message(other));
}

}  // namespace platform::signal
