#pragma once
// POLYVAL (RFC 8452 section 3), the universal hash of AES-GCM-SIV.

#include <cstdint>

#include "platform/signal/bytes.hpp"

namespace platform::signal::polyval {

// An element of POLYVAL's field: bit i of the little-endian 128-bit number is the coefficient
// of x^i, modulo x^128 + x^127 + x^126 + x^121 + 1.
struct Element {
  std::uint64_t lo = 0, hi = 0;
  bool operator==(const Element&) const = default;
};

// dot(a, b) = a * b * x^-128. The portable form runs on every machine; the dispatching form
// uses the processor's carry-less multiply where there is one. Both take time independent of
// the operands.
Element dot_portable(Element a, Element b);
Element dot(Element a, Element b);

class Polyval {
 public:
  explicit Polyval(const std::uint8_t* key);
  void block(const std::uint8_t* p);
  // Feeds `data` zero-padded to a multiple of 16 bytes.
  void padded(ByteView data);
  void result(std::uint8_t* out) const;

 private:
  Element h_;
  Element s_;
};

}  // namespace platform::signal::polyval
