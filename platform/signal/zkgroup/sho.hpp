#pragma once
// The stateful hash objects the group credentials derive values with: absorb data, ratchet,
// squeeze any number of bytes. ShoHmacSha256 is the one used almost everywhere; ShoSha256 only
// derives the credential system points.

#include <array>
#include <cstdint>

#include "platform/signal/bytes.hpp"
#include "platform/signal/zkgroup/ristretto.hpp"

namespace platform::signal::zkgroup {

template <typename Derived>
class ShoBase {
 public:
  void absorb_and_ratchet(ByteView data) {
    self().absorb(data);
    self().ratchet();
  }
  // 64 squeezed bytes reduced modulo the group order.
  Scalar get_scalar() {
    Bytes b = self().squeeze_and_ratchet(64);
    Scalar s = Scalar::from_wide(b);
    secure_wipe(b);
    return s;
  }
  // 64 squeezed bytes mapped to a point (two Elligator maps).
  Point get_point() { return Point::from_uniform(self().squeeze_and_ratchet(64)); }
  // 32 squeezed bytes mapped to a point (one Elligator map).
  Point get_point_single_elligator() { return Point::map(self().squeeze_and_ratchet(32)); }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

class ShoHmacSha256 : public ShoBase<ShoHmacSha256> {
 public:
  explicit ShoHmacSha256(ByteView label);
  // The common form: the label, then one absorb-and-ratchet of the data.
  ShoHmacSha256(ByteView label, ByteView data);
  ShoHmacSha256(const ShoHmacSha256&) = default;
  ShoHmacSha256& operator=(const ShoHmacSha256&) = default;
  ~ShoHmacSha256();

  void absorb(ByteView data);
  void ratchet();
  // Only in the ratcheted state (a pending absorb is ratcheted first).
  Bytes squeeze_and_ratchet(std::size_t n);

 private:
  std::array<std::uint8_t, 32> cv_{};
  bool absorbing_ = false;
  Bytes pending_;
};

class ShoSha256 : public ShoBase<ShoSha256> {
 public:
  explicit ShoSha256(ByteView label);
  ~ShoSha256();

  void absorb(ByteView data);
  void ratchet();
  Bytes squeeze_and_ratchet(std::size_t n);

 private:
  std::array<std::uint8_t, 32> cv_{};
  bool absorbing_ = false;
  Bytes pending_;
};

}  // namespace platform::signal::zkgroup
