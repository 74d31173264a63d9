// The account's phone number as the manager's credentials carry it.

#include <gtest/gtest.h>

#include "client/manager.hpp"

namespace quarnet {
namespace {

TEST(RegistrationE164, DigitsOfTheNumberOrNone) {
  struct Case {
    std::uint16_t code;
    std::uint64_t national;  // bits 56..63: leading zeros
    std::optional<std::uint64_t> e164;
  };
  const Case cases[] = {
      {1, 4155550100, 14155550100},
      {39, (std::uint64_t{1} << 56) | 612345678, 390612345678},  // an Italian landline keeps its zero
      {999, (std::uint64_t{200} << 56) | 1, std::nullopt},       // more digits than 64 bits hold
      {0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    PhoneNumber phone;
    phone.code = c.code;
    phone.national = c.national;
    EXPECT_EQ(registration_e164(phone), c.e164) << c.code << " " << c.national;
  }
}

}  // namespace
}  // namespace quarnet
