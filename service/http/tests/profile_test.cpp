#include <gtest/gtest.h>

#include "service/http/profile.hpp"

using namespace brenik;

namespace {
std::expected<SignalServiceProfile, ServiceError> decode(std::string body) {
  WebSocketResponse r;
  if (!body.empty()) r.body = std::vector<std::uint8_t>(body.begin(), body.end());
  return signal_service_profile_decode(std::move(r));
}
}  // namespace

TEST(ServiceProfile, Decoding) {
  auto minimal = decode(R"({"capabilities":{}})");
  ASSERT_TRUE(minimal) << minimal.error().text();
  EXPECT_FALSE(minimal->identity_key);
  EXPECT_FALSE(minimal->unrestricted_unidentified_access);
  EXPECT_TRUE(minimal->badges.empty());

  auto full = decode(R"({"identityKey":null,"name":"YWJj","about":"YWI","aboutEmoji":"","avatar":"profiles/x",
        "unidentifiedAccess":"AAEC","unrestrictedUnidentifiedAccess":true,"extra":[{"a":1}],
        "capabilities":{"spqr":true,"storage":true},
        "badges":[{"id":"b","sprites6":["1","2"],"expiration":1.5e9,"visible":true,"duration":-3}]})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_FALSE(full->identity_key);
  EXPECT_EQ(full->name, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(full->about, (std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_EQ(full->about_emoji, std::vector<std::uint8_t>{});
  EXPECT_EQ(full->unidentified_access, "AAEC");
  EXPECT_TRUE(full->capabilities.spqr && full->capabilities.storage && !full->capabilities.transfer);
  ASSERT_EQ(full->badges.size(), 1u);
  EXPECT_EQ(full->badges[0].duration, -3);
  EXPECT_EQ(full->badges[0].expiration, 1.5e9);

  for (const char* bad :
       {"", "  ", R"({"name":"YWJj"})", R"({"capabilities":{}} x)", R"({"name":"a-b_","capabilities":{}})",
        R"({"unrestrictedUnidentifiedAccess":null,"capabilities":{}})", R"({"badges":null,"capabilities":{}})",
        R"({"capabilities":{},"capabilities":{}})", R"({"capabilities":{"spqr":"true"}})",
        R"({"capabilities":{},"badges":[{"duration":1.5}]})", R"([null,null,null,null,null])"}) {
    auto r = decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ServiceErrorKind::JsonDecodeError) << bad;
    EXPECT_TRUE(r.error().text().starts_with("Error decoding JSON: ")) << bad;
  }
  EXPECT_TRUE(decode(R"([null,null,null,null,"a",null,false,{}])"));
}

TEST(ServiceProfile, CapabilitiesMember) {
  std::string out = "{\"a\":1";
  bool has = true;
  account_attributes_write_capabilities(out, has, DeviceCapabilities{true, false, false, true, false, true});
  EXPECT_EQ(out,
            "{\"a\":1,\"capabilities\":{\"storage\":true,\"transfer\":false,\"attachmentBackfill\":false,\"spqr\":true,"
            "\"profiles_v2\":false,\"usernameChangeSyncMessage\":true}");
  std::string none;
  bool first = false;
  account_attributes_write_capabilities(none, first, std::nullopt);
  EXPECT_EQ(none, "\"capabilities\":null");
}
