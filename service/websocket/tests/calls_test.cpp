// Typed calls: the profile path and the send reply.

#include <gtest/gtest.h>

#include "service/websocket/calls.hpp"

namespace brenik {
namespace {

// The id is given in upper case and expected in lower case, so the path must come from the parsed
// value, not from the input text.
TEST(ProfilePath, WithoutAndWithAProfileKey) {
  auto aci = uuid_parse_any("9D0652A3-DCC3-4D11-975F-74D61598733F");
  ASSERT_TRUE(aci);
  EXPECT_EQ(profile_path(*aci, std::nullopt), "/v1/profile/9d0652a3-dcc3-4d11-975f-74d61598733f");
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  std::string path = profile_path(*aci, key);
  const std::string prefix = "/v1/profile/9d0652a3-dcc3-4d11-975f-74d61598733f/";
  ASSERT_TRUE(path.starts_with(prefix));
  std::string version = path.substr(prefix.size());
  // 64 characters of lower-case hex. The test fixes only the shape of this last path segment, not
  // its value.
  EXPECT_EQ(version.size(), 64u);
  EXPECT_EQ(version.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Each row is a reply body with either the flag it must give or a failure. Unknown fields are
// skipped and a bare array is read by position, while null, a number, a repeated field or trailing
// text must fail.
TEST(SendMessageResponse, DecodesTheOneRequiredFlag) {
  struct Case {
    std::string body;
    std::optional<bool> needs_sync;  // none: fails
    std::string error = {};
  };
  const Case cases[] = {
      {R"({"needsSync":false})", false},
      {R"({"needsSync": true, "other": {"a": [1, 2]}} )", true},
      {R"([true])", true},
      {R"({})", std::nullopt, "missing field `needsSync`"},
      {R"({"needsSync":null})", std::nullopt},
      {R"({"needsSync":1})", std::nullopt},
      {R"({"needsSync":true,"needsSync":false})", std::nullopt, "duplicate field `needsSync`"},
      {R"({"needsSync":true} x)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    WebSocketResponse reply;
    reply.status = 200;
    // The empty row leaves the body unset, so it tests a reply without a body, not one with zero
    // bytes.
    if (!c.body.empty()) reply.body = std::vector<std::uint8_t>(c.body.begin(), c.body.end());
    auto decoded = send_message_response_decode(reply);
    if (c.needs_sync) {
      ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
      EXPECT_EQ(decoded->needs_sync, *c.needs_sync);
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().kind(), ServiceErrorKind::JsonDecodeError);
      EXPECT_TRUE(decoded.error().text().starts_with("Error decoding JSON: ")) << decoded.error().text();
      // Rows without an error text check only the error's kind and prefix.
      if (!c.error.empty()) {
        EXPECT_NE(decoded.error().text().find(c.error), std::string::npos) << decoded.error().text();
      }
    }
  }
}

}  // namespace
}  // namespace brenik
