/*
 * Converts KEM keys between the serialised form, a type byte followed by the raw key, and the raw
 * bytes that the key objects hold. Both kinds of key share one parser, which strips the type byte,
 * and one writer, which puts it back. The KEM operations go to the backend passed in, which sees
 * raw keys only, and its errors are returned unchanged.
 */
#include "platform/signal/kem_keys.hpp"

namespace platform::signal {

namespace {

// The type byte is read only once the input is known not to be empty, and a wrong type is reported
// ahead of a wrong length. The expected size counts the type byte, so a 1569-byte public key
// yields 1568 raw bytes.
Result<Bytes> parse(ByteView serialized, std::size_t expected_size) {
  if (serialized.empty()) return std::unexpected(SignalError::no_key_type());
  if (serialized[0] != kKyber1024KeyType) return std::unexpected(SignalError::bad_kem_key_type(serialized[0]));
  if (serialized.size() != expected_size) {
    return std::unexpected(SignalError::bad_kem_key_length(serialized[0], serialized.size()));
  }
  return Bytes(serialized.begin() + 1, serialized.end());
}

Bytes with_type(ByteView raw) {
  Bytes out;
  out.reserve(raw.size() + 1);
  out.push_back(kKyber1024KeyType);
  out.insert(out.end(), raw.begin(), raw.end());
  return out;
}

}  // namespace

Result<KemPublicKey> KemPublicKey::deserialize(ByteView serialized) {
  auto raw = parse(serialized, kSerializedKemPublicKeySize);
  if (!raw) return std::unexpected(raw.error());
  return KemPublicKey(std::move(*raw));
}

Bytes KemPublicKey::serialize() const { return with_type(key_); }

bool KemPublicKey::operator==(const KemPublicKey& other) const { return constant_time_equal(key_, other.key_); }

Result<KemEncapsulation> KemPublicKey::encapsulate(const KemBackend& kem) const {
  auto enc = kem.encapsulate(key_);
  if (!enc) return std::unexpected(enc.error());
  return KemEncapsulation{std::move(enc->ciphertext), std::move(enc->shared_secret)};
}

Result<KemSecretKey> KemSecretKey::deserialize(ByteView serialized) {
  auto raw = parse(serialized, kSerializedKemSecretKeySize);
  if (!raw) return std::unexpected(raw.error());
  return KemSecretKey(std::move(*raw));
}

// Each copy of a secret key wipes its own bytes here; the Bytes that serialize() returns are
// outside its reach.
KemSecretKey::~KemSecretKey() { secure_wipe(key_); }

Bytes KemSecretKey::serialize() const { return with_type(key_); }

Result<Bytes> KemSecretKey::decapsulate(ByteView ciphertext, const KemBackend& kem) const {
  return kem.decapsulate(key_, ciphertext);
}

Result<KemKeyPair> KemKeyPair::generate(const KemBackend& kem) {
  auto raw = kem.generate();
  if (!raw) return std::unexpected(raw.error());
  if (raw->public_key.size() != kKemPublicKeyRawSize || raw->secret_key.size() != kKemSecretKeyRawSize) {
    // The raw pair has no destructor that wipes, so this path does it by hand. On success the
    // bytes move into a KemSecretKey, which does.
    secure_wipe(raw->secret_key);
    return std::unexpected(SignalError::internal("KEM produced keys of the wrong size"));
  }
  return KemKeyPair(KemPublicKey(std::move(raw->public_key)), KemSecretKey(std::move(raw->secret_key)));
}

}  // namespace platform::signal
