/*
 * Decodes profile bodies through the reader that takes a whole websocket reply, then checks the
 * fields or the error, and finally checks the writer of the capabilities member. The capabilities
 * are the one member a profile must have in these tests; the rest fall back to absent or default
 * values. Errors are compared both by kind and by their full text with line and column.
 */
#include <gtest/gtest.h>

#include "service/http/profile.hpp"

using namespace brenik;

namespace {
// An empty string leaves the body unset, so it stands for a reply without a body and not for one
// of zero length.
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
  // An empty emoji text is present but empty, which differs from the null identity key above that
  // reads as absent.
  EXPECT_EQ(full->about_emoji, std::vector<std::uint8_t>{});
  // This one is kept as the base64 text, while the name and about fields are decoded to bytes.
  EXPECT_EQ(full->unidentified_access, "AAEC");
  EXPECT_TRUE(full->capabilities.spqr && full->capabilities.storage && !full->capabilities.transfer);
  ASSERT_EQ(full->badges.size(), 1u);
  EXPECT_EQ(full->badges[0].duration, -3);
  EXPECT_EQ(full->badges[0].expiration, 1.5e9);

  // Null is fine for the optional texts but not for the unrestricted flag or the badges. "a-b_"
  // uses the URL alphabet of base64, which is refused, and a capability must be a real boolean,
  // not the string "true".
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
  // Eight of the nine array elements are enough, because the badges at the end have a default.
  // Five are not: they stop before the required capabilities.
  EXPECT_TRUE(decode(R"([null,null,null,null,"a",null,false,{}])"));
  // The capabilities and a badge may stop early in their array forms; the rest keep their defaults.
  auto short_arrays = decode(R"({"capabilities":[true,false],"badges":[["b"]]})");
  // The capabilities take their two values by position, so storage is true, and spqr stays false
  // because the array ends before it.
  ASSERT_TRUE(short_arrays) << short_arrays.error().text();
  EXPECT_TRUE(short_arrays->capabilities.storage && !short_arrays->capabilities.spqr);
  ASSERT_EQ(short_arrays->badges.size(), 1u);
  EXPECT_EQ(short_arrays->badges[0].id, "b");
}

TEST(ServiceProfile, ErrorsSayWhereReadingStopped) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The column starts again after a newline: on the second line of the first case the string ends
  // at 33. 9223372036854775808 is one past the largest i64 but still an integer, so it is a wrong
  // value, where 1.5 is a wrong type.
  const Case cases[] = {
      {"{\n  \"capabilities\": {\"spqr\": \"true\"}\n}",
       "invalid type: string \"true\", expected a boolean at line 2 column 33"},
      {"{\"capabilities\":{},\n\"name\":\"a-b_\"}", "invalid byte 0x2d at offset 1 at line 2 column 14"},
      {"{\"capabilities\":{},\"badges\":[{\"duration\":1.5}]}",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 44"},
      {"{\"capabilities\":{},\"badges\":[{\"duration\":9223372036854775808}]}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 60"},
      {"[null,null,null,null,null]",
       "invalid length 5, expected struct SignalServiceProfile with 9 elements at line 1 column 26"},
      {"{\"name\":\"YWJj\"}", "missing field `capabilities` at line 1 column 15"},
      {"{\"capabilities\":{},\"capabilities\":{}}", "duplicate field `capabilities` at line 1 column 33"},
      {"{\"capabilities\":{}} x", "trailing characters at line 1 column 21"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), "Error decoding JSON: " + c.error) << c.body;
  }
}

TEST(ServiceProfile, CapabilitiesMember) {
  // The writer appends to an object that is still open. The flag says whether a member is already
  // there and thus whether a comma comes first; the outer closing brace is left to the caller.
  std::string out = "{\"a\":1";
  bool has = true;
  account_attributes_write_capabilities(out, has, DeviceCapabilities{true, false, false, true, false, true});
  EXPECT_EQ(out,
            "{\"a\":1,\"capabilities\":{\"storage\":true,\"transfer\":false,\"attachmentBackfill\":false,\"spqr\":true,"
            "\"profiles_v2\":false,\"usernameChangeSyncMessage\":true}");
  std::string none;
  bool first = false;
  // Without capabilities the member is still written, as null, and with the flag false no comma
  // precedes it.
  account_attributes_write_capabilities(none, first, std::nullopt);
  EXPECT_EQ(none, "\"capabilities\":null");
}
