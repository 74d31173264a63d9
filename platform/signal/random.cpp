#include "platform/signal/random.hpp"

#include <sodium.h>

#include <cstdlib>

namespace platform::signal {

void ensure_sodium() {
  static const bool ready = [] {
    // sodium_init fails only when the system offers no random source; nothing here can work then.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

void random_fill(std::span<std::uint8_t> out) {
  ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_fill(out);
  return out;
}

}  // namespace platform::signal
