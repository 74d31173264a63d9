// Groups made by the account's phone on the mock: fetched with the day's credential and a
// presentation the group server accepts, decrypted and kept; stored ones are not fetched again.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client-store/tests/test_support.hpp"
#include "client/groups.hpp"
#include "platform/log/capture.hpp"
#include "tests/service/mock_service.hpp"

namespace quarnet {
namespace {

namespace zk = platform::signal::zkgroup;

class Groups : public testing::StoreFixture {
 protected:
  brenik::testing::MockService mock;

  GroupsManager manager() {
    auto aci = *uuid_parse_hyphenated(mock.info()["aci"].get<std::string>());
    // The account's PNI, from the contacts' view of the account (its primary device).
    auto pni_text = mock.call("account_pni").get<std::string>();
    auto pni = *uuid_parse_hyphenated(pni_text.substr(4));
    std::filesystem::path certs = std::filesystem::path(mock.info()["ca"].get<std::string>()).parent_path();
    std::ifstream file(certs / "zk-params.json");
    std::stringstream text;
    text << file.rdbuf();
    auto params = nlohmann::json::parse(text.str());
    auto bytes = *brenik::base64_decode(params["publicParams"].get<std::string>());
    auto server = zk::ServerPublicParams::deserialize(bytes);
    EXPECT_TRUE(server);
    return GroupsManager{mock.client(mock.credentials()), aci, pni, *server, {}};
  }

  std::vector<std::uint8_t> create_group(const std::string& title) {
    auto made = mock.call("group_create", {{"title", title}, {"members", nlohmann::json::array()}});
    return *brenik::base64_decode(made["masterKey"].get<std::string>());
  }
};

TEST_F(Groups, FetchedDecryptedAndKept) {
  ASSERT_TRUE(mock.ok());
  auto key = create_group("Paper");
  auto groups = manager();

  platform::log::LogCapture logged;
  auto first = testing::run(manager_upsert_group(*store, groups, key, 0));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->fetch, GroupFetch::Fetched);
  ASSERT_TRUE(first->group) << "no group stored; log:\n"
                            << [&] {
                                 std::string all;
                                 for (auto& l : logged.lines()) all += l + "\n";
                                 return all;
                               }();
  EXPECT_EQ(first->group->title, "Paper");
  ASSERT_FALSE(first->group->members.empty());
  EXPECT_EQ(uuid_text(first->group->members[0].aci), mock.info()["aci"].get<std::string>());
  EXPECT_TRUE(logged.contains("fetching and saving group"));

  // Stored at the requested revision: read from the store only.
  logged.clear();
  auto again = testing::run(manager_upsert_group(*store, groups, key, 0));
  ASSERT_TRUE(again && again->group);
  EXPECT_EQ(again->fetch, GroupFetch::NotNeeded);
  EXPECT_TRUE(logged.contains("loaded group from local db"));
  EXPECT_FALSE(logged.contains("fetching and saving group"));

  // A newer revision than stored is fetched again (the cached day credential serves).
  logged.clear();
  auto newer = testing::run(manager_upsert_group(*store, groups, key, first->group->revision + 1));
  ASSERT_TRUE(newer && newer->group);
  EXPECT_TRUE(logged.contains("fetching and saving group"));
  EXPECT_FALSE(logged.contains("failed to fetch encrypted group"));
}

TEST_F(Groups, UnknownGroupsAndBadKeys) {
  ASSERT_TRUE(mock.ok());
  auto groups = manager();
  std::vector<std::uint8_t> unknown(32, 0x55);
  platform::log::LogCapture logged;
  auto none = testing::run(manager_upsert_group(*store, groups, unknown, 0));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->group);
  EXPECT_EQ(none->fetch, GroupFetch::Refused) << "the group server has no such group";
  EXPECT_TRUE(logged.contains("failed to fetch encrypted group"));

  std::vector<std::uint8_t> short_key(31, 1);
  auto refused = testing::run(manager_upsert_group(*store, groups, short_key, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "wrong slice size: could not convert slice to array");
}

// What the group server answers tells a refusal (the group isn't there for the account, and asking
// again changes nothing) from a failure that may pass; either leaves a stored group as it was.
TEST_F(Groups, RefusalsAreToldFromFailuresThatMayPass) {
  ASSERT_TRUE(mock.ok());
  auto stored = create_group("Stored");
  auto groups = manager();
  ASSERT_TRUE(testing::run(manager_upsert_group(*store, groups, stored, 0)));
  std::vector<std::uint8_t> unknown(32, 0x66);
  struct Case {
    int status;
    bool refused;
  };
  for (const Case& c : {Case{403, true}, Case{404, true}, Case{401, false}, Case{429, false}, Case{500, false}}) {
    SCOPED_TRACE(c.status);
    mock.call("storage_group_status", {{"status", c.status}});
    auto none = testing::run(manager_upsert_group(*store, groups, unknown, 0));
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(none->group);
    EXPECT_EQ(none->fetch, c.refused ? GroupFetch::Refused : GroupFetch::Failed);
    auto kept = testing::run(manager_upsert_group(*store, groups, stored, 1000));
    ASSERT_TRUE(kept && kept->group);
    EXPECT_EQ(kept->fetch, c.refused ? GroupFetch::Refused : GroupFetch::Failed);
    EXPECT_EQ(kept->group->title, "Stored");
  }
  // The day's credentials failing to come is a failure that may pass, too.
  mock.call("storage_group_status", {{"status", nullptr}});
  groups.credentials = {};
  groups.now = [] { return std::chrono::system_clock::time_point{}; };
  auto early = testing::run(manager_upsert_group(*store, groups, unknown, 0));
  ASSERT_TRUE(early);
  EXPECT_EQ(early->fetch, GroupFetch::Failed);
}

}  // namespace
}  // namespace quarnet
