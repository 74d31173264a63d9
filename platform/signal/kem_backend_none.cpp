// Used when the tree has no KEM library: every KEM call reports that it is unavailable.
#include "platform/signal/kem_backend.hpp"

namespace platform::signal {

namespace {

class NoKem final : public KemBackend {
  static SignalError missing() { return SignalError::unsupported("this build has no KEM implementation"); }

 public:
  Result<KemRawKeyPair> generate() const override { return std::unexpected(missing()); }
  Result<KemRawEncapsulation> encapsulate(ByteView) const override { return std::unexpected(missing()); }
  Result<Bytes> decapsulate(ByteView, ByteView) const override { return std::unexpected(missing()); }
};

}  // namespace

const KemBackend& default_kem_backend() {
  static const NoKem backend;
  return backend;
}

}  // namespace platform::signal
