#pragma once
// The seam between the KEM key types and the KEM algorithm itself (Kyber-1024 in
// platform/signal/kem). The build picks the implementation: the KEM library when it is part of
// the tree, otherwise one that reports the KEM as unavailable. Raw encodings, no type byte.

#include <utility>

#include "platform/signal/bytes.hpp"
#include "platform/signal/error.hpp"

namespace platform::signal {

inline constexpr std::size_t kKemPublicKeyRawSize = 1568;
inline constexpr std::size_t kKemSecretKeyRawSize = 3168;
inline constexpr std::size_t kKemCiphertextRawSize = 1568;
inline constexpr std::size_t kKemSharedSecretSize = 32;

struct KemRawKeyPair {
  Bytes public_key;
  Bytes secret_key;
};

struct KemRawEncapsulation {
  Bytes ciphertext;
  Bytes shared_secret;
};

class KemBackend {
 public:
  virtual ~KemBackend() = default;
  virtual Result<KemRawKeyPair> generate() const = 0;
  virtual Result<KemRawEncapsulation> encapsulate(ByteView public_key) const = 0;
  virtual Result<Bytes> decapsulate(ByteView secret_key, ByteView ciphertext) const = 0;
};

// The backend this build carries.
const KemBackend& default_kem_backend();

}  // namespace platform::signal
