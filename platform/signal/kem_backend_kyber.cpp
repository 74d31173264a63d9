// The KEM key types' calls, served by the Kyber-1024 library of platform/signal/kem.
#include "platform/signal/kem/kem.hpp"
#include "platform/signal/kem_backend.hpp"

namespace platform::signal {

namespace {

// Wrong lengths come from the bytes a caller passed in, so they map to invalid_argument; the
// remaining errors leave the switch and become internal. Both keep the library's own text.
SignalError from_kem(kem::KemError error) {
  switch (error) {
    case kem::KemError::invalid_public_key_length:
    case kem::KemError::invalid_secret_key_length:
    case kem::KemError::invalid_ciphertext_length:
      return SignalError::invalid_argument(std::string(kem::error_text(error)));
    case kem::KemError::randomness_unavailable:
    case kem::KemError::backend_failure: break;
  }
  return SignalError::internal(std::string(kem::error_text(error)));
}

template <typename T>
Bytes to_bytes(const T& span) {
  return Bytes(span.begin(), span.end());
}

// Holds no state: each call parses raw bytes into the library's key types where it takes a key,
// runs the operation and copies the result into Bytes, turning a library error into a SignalError
// at whichever step it occurs.
class Kyber final : public KemBackend {
 public:
  Result<KemRawKeyPair> generate() const override {
    auto pair = kem::generate_key_pair();
    if (!pair) return std::unexpected(from_kem(pair.error()));
    return KemRawKeyPair{to_bytes(pair->public_key.bytes()), to_bytes(pair->secret_key.bytes())};
  }

  Result<KemRawEncapsulation> encapsulate(ByteView public_key) const override {
    auto key = kem::PublicKey::from_bytes(public_key);
    if (!key) return std::unexpected(from_kem(key.error()));
    auto enc = kem::encapsulate(*key);
    if (!enc) return std::unexpected(from_kem(enc.error()));
    KemRawEncapsulation out{to_bytes(enc->ciphertext), to_bytes(enc->shared_secret)};
    // Wiped only after the copy into out, which would otherwise carry the erased bytes.
    secure_wipe(enc->shared_secret);
    return out;
  }

  Result<Bytes> decapsulate(ByteView secret_key, ByteView ciphertext) const override {
    auto key = kem::SecretKey::from_bytes(secret_key);
    if (!key) return std::unexpected(from_kem(key.error()));
    auto secret = kem::decapsulate(*key, ciphertext);
    if (!secret) return std::unexpected(from_kem(secret.error()));
    Bytes out = to_bytes(*secret);
    secure_wipe(*secret);
    return out;
  }
};

}  // namespace

// kem_backend_none.cpp defines this same function, so a program can link only one of the two. The
// static object is built on the first call and lasts until the process exits.
const KemBackend& default_kem_backend() {
  static const Kyber backend;
  return backend;
}

}  // namespace platform::signal
