// The account's phone number as the manager's credentials carry it, and the groups side it builds.

#include <gtest/gtest.h>

#include "client/manager.hpp"
#include "service/config/configuration.hpp"

namespace quarnet {
namespace {

TEST(RegistrationE164, DigitsOfTheNumberOrNone) {
  struct Case {
    std::uint16_t code;
    // The top byte counts the zeros that the number in the lower bits can't hold. With a count of
    // 1 and 612345678, code 39 gives 39, 0, 612345678, joined to 390612345678. A count of 200
    // can't fit and gives no number.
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

TEST(GroupsManagerOfTheManager, GroupServerParametersThatDontParseAreAnError) {
  auto configuration = brenik::service_configuration_for(brenik::ServiceEnvironment::Staging);
  // The untouched configuration has to work first, so that the failures below can be put down to
  // the changed parameters.
  EXPECT_TRUE(ClientManager(ClientStore{}, RegistrationData{}, configuration).groups_manager());
  // One list is empty and the other lacks its last byte. Both are built before the loop body runs,
  // so the second is cut from the intact parameters although the body then overwrites them.
  for (auto broken :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(configuration.group_server_public_params.begin(),
                                                               configuration.group_server_public_params.end() - 1)}) {
    configuration.group_server_public_params = broken;
    auto groups = ClientManager(ClientStore{}, RegistrationData{}, configuration).groups_manager();
    ASSERT_FALSE(groups) << broken.size();
    EXPECT_EQ(groups.error().kind, ClientManagerError::Kind::ProtocolError);
    EXPECT_NE(groups.error().text().find("group server public params"), std::string::npos) << groups.error().text();
  }
}

}  // namespace
}  // namespace quarnet
