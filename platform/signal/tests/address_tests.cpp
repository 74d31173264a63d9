/*
 * Checks the range of device ids, the text form and equality of protocol addresses, and how errors
 * shorten an address of great length.
 */
#include <gtest/gtest.h>

#include "platform/signal/address.hpp"
#include "platform/signal/error.hpp"

namespace platform::signal {
namespace {

TEST(DeviceIds, AcceptOneTo127) {
  for (std::uint32_t ok : {1u, 2u, 127u}) EXPECT_EQ(DeviceId::create(ok)->value(), ok);
  // 0 and 128 are the nearest values on either side of the range.
  for (std::uint32_t bad : {0u, 128u, 255u, 256u, 0xffffffffu}) {
    auto id = DeviceId::create(bad);
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().text(), "device ID is out of range");
  }
}

TEST(ProtocolAddresses, DisplayAndCompare) {
  ProtocolAddress a("PNI:9d0652a3-dcc3-4d11-975f-74d61598733f", *DeviceId::create(2));
  EXPECT_EQ(a.to_string(), "PNI:9d0652a3-dcc3-4d11-975f-74d61598733f.2");
  // Name and device both count: the same name with another device is a different address.
  EXPECT_NE(a, ProtocolAddress(a.name(), *DeviceId::create(3)));
  EXPECT_EQ(a, ProtocolAddress(a.name(), *DeviceId::create(2)));
}

// A sealed sender's address is the text its certificate holds: errors that name one show its head.
TEST(ProtocolAddresses, ErrorsNameALongAddressByItsHead) {
  const ProtocolAddress long_name(std::string(1 << 20, 'a'), *DeviceId::create(2));
  // The full text is 1048576 letters plus ".2", 1048578 bytes; 256 are shown, so 1048322 are
  // reported as left out.
  const std::string head = std::string(256, 'a') + "… " + std::to_string((1 << 20) + 2 - 256) + " more bytes";
  EXPECT_EQ(SignalError::session_not_found(long_name.to_string()).text(), "session with " + head + " not found");
  EXPECT_EQ(SignalError::untrusted_identity(long_name.to_string()).text(), "untrusted identity for address " + head);
}

}  // namespace
}  // namespace platform::signal
