#include "platform/signal/identity_key.hpp"

#include "platform/signal/wire.hpp"

namespace platform::signal {

namespace {

// What an alternate-identity signature covers: 32 bytes 0xFF, a domain label, then the other
// identity's serialised key. The prefix keeps these signatures apart from every other use of
// the identity key.
Bytes alternate_identity_message(const IdentityKey& other) {
  static constexpr std::string_view kLabel = "Signal_PNI_Signature";
  std::array<std::uint8_t, 32> prefix;
  prefix.fill(0xff);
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
  ByteView public_bytes, private_bytes;
  wire::Reader reader(serialized);
  while (auto field = reader.next()) {
    if (field->number == 1 || field->number == 2) {
      if (field->type != wire::Length) return std::unexpected(SignalError::invalid_protobuf());
      (field->number == 1 ? public_bytes : private_bytes) = field->bytes;
    }
  }
  if (reader.failed()) return std::unexpected(SignalError::invalid_protobuf());
  auto pub = PublicKey::deserialize(public_bytes);
  if (!pub) return std::unexpected(pub.error());
  auto priv = PrivateKey::deserialize(private_bytes);
  if (!priv) return std::unexpected(priv.error());
  return IdentityKeyPair(IdentityKey(*pub), *priv);
}

Bytes IdentityKeyPair::serialize() const {
  wire::Writer w;
  w.bytes_field(1, identity_key_.serialize());
  auto priv = private_key_.serialize();
  w.bytes_field(2, priv);
  secure_wipe(priv);
  return w.take();
}

Signature IdentityKeyPair::sign_alternate_identity(const IdentityKey& other) const {
  return private_key_.calculate_signature(alternate_identity_message(other));
}

}  // namespace platform::signal
