/*
 * Compares and wipes secrets through libsodium, settling empty spans first, as their data pointer
 * may be null.
 */
#include "platform/signal/bytes.hpp"

#include <sodium.h>

namespace platform::signal {

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void secure_wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace platform::signal
