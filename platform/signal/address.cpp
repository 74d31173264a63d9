/*
 * Range-checks a device id before narrowing it to one byte, so 257 fails instead of becoming 1.
 */
#include "platform/signal/address.hpp"

namespace platform::signal {

std::expected<DeviceId, DeviceIdOutOfRange> DeviceId::create(std::uint32_t value) {
  if (value < kMin || value > kMax) return std::unexpected(DeviceIdOutOfRange{});
  return DeviceId(static_cast<std::uint8_t>(value));
}

}  // namespace platform::signal
