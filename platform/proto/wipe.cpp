/*
 * Zeroes a buffer with explicit_bzero, which compilers do not optimize away.
 */
#include "platform/proto/wipe.hpp"

#include <string.h>

namespace platform::proto {

void wipe_memory(void* data, std::size_t len) {
  if (len != 0) explicit_bzero(data, len);
}

}  // namespace platform::proto
