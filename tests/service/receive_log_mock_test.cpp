// What the receive loop logs of what a peer sends: a peer's megabyte value shows its head, so no
// log line grows with what a peer sends.

#include "tests/service/receive_loop_fixture.hpp"

namespace quarnet {
namespace {

using namespace quarnet::testing;

TEST_F(ReceiveLoop, APeersHugeDecryptionErrorIsLoggedByItsHead) {
  platform::log::LogCapture logged;
  mock.call("contact_create", {{"name", "alice"}});
  const auto alice_id = *ServiceId::parse(mock.call("contact_list")[0]["aci"].get<std::string>());
  mock.call("send_decryption_error", {{"from", "alice"}, {"ratchetKeyBytes", 1 << 20}});
  std::optional<ServiceId> undecryptable;
  receive([&](ReceiveItem& item) {
    if (auto* failed = std::get_if<receive_item::Undecryptable>(&item)) undecryptable = failed->sender;
    return !undecryptable;
  });
  ASSERT_TRUE(undecryptable) << problems(logged);
  EXPECT_EQ(*undecryptable, alice_id);

  std::vector<std::string> reported;
  for (const auto& line : logged.lines()) {
    EXPECT_LT(line.size(), 8192u) << line.substr(0, 2000);
    if (line.find("ERROR quarnet::manager::registered: got error decrypting a message") != std::string::npos)
      reported.push_back(line);
  }
  ASSERT_EQ(reported.size(), 1u) << problems(logged);
  EXPECT_LT(reported[0].size(), 4096u);
  EXPECT_NE(reported[0].find("ratchet_key: Some([107, 107, "), std::string::npos) << reported[0];
  EXPECT_NE(reported[0].find(", 107, … 1048512 more]), timestamp: None, device_id: Some(2)"), std::string::npos)
      << reported[0];
}

}  // namespace
}  // namespace quarnet
