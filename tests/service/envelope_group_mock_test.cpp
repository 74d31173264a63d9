// Group state made by the mock service's simulated phone, as its group server keeps it, read and
// decrypted with the group's master key.

#include <gtest/gtest.h>

#include "service/groups/group_model.hpp"
#include "service/groups/group_state.hpp"
#include "tests/service/mock_service.hpp"

namespace brenik {
namespace {

using brenik::testing::MockService;

// Has the mock's phone create a group with two contacts, then decodes and decrypts its state and
// checks the title and members. The base64 state goes through group_model_decode first and
// group_decrypt second, since the master key is applied to the decoded model. A UUID that does not
// parse fails the test but yields a default Uuid, so the remaining checks still run.
Uuid uuid_of(const std::string& text) {
  auto u = uuid_parse_any(text);
  EXPECT_TRUE(u) << text;
  return u.value_or(Uuid{});
}

TEST(EnvelopeGroupMock, GroupMadeByThePhoneDecrypts) {
  MockService mock;
  auto alice = mock.call("contact_create", {{"name", "alice"}});
  auto bob = mock.call("contact_create", {{"name", "bob"}});
  auto made = mock.call("group_create", {{"title", "Climbing \xf0\x9f\xa7\x97"}, {"members", {"alice", "bob"}}});
  auto state = mock.call("group_state", {{"id", made["id"]}});

  auto body = base64_decode(state["state"].get<std::string>());
  auto key = base64_decode(state["masterKey"].get<std::string>());
  ASSERT_TRUE(body && key);
  // The copy below writes as many bytes as the key has, so a longer key would overrun the 32-byte
  // array.
  ASSERT_EQ(key->size(), 32u);
  std::array<std::uint8_t, 32> master_key{};
  std::copy(key->begin(), key->end(), master_key.begin());

  auto group = group_model_decode(*body);
  ASSERT_TRUE(group) << group.error().text();
  auto decrypted = group_decrypt(master_key, std::move(*group));
  ASSERT_TRUE(decrypted) << decrypted.error().text();
  EXPECT_EQ(decrypted->title, "Climbing \xf0\x9f\xa7\x97");
  std::vector<Uuid> members;
  for (const auto& m : decrypted->members) members.push_back(m.aci);
  const Uuid account = uuid_of(mock.info()["aci"].get<std::string>());
  for (const Uuid& expected :
       {account, uuid_of(alice["aci"].get<std::string>()), uuid_of(bob["aci"].get<std::string>())}) {
    EXPECT_NE(std::find(members.begin(), members.end(), expected), members.end()) << uuid_text(expected);
  }
  // Two named contacts plus the mock's own account; with the three lookups above, this rules out
  // extra members.
  EXPECT_EQ(members.size(), 3u);
  for (const auto& m : decrypted->members) EXPECT_NE(m.profile_key, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace brenik
