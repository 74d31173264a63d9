/*
 * Exercises how service replies become results or typed errors. Hand-built replies go through
 * `service_status_to_error_with`, which takes the reply and a function that maps statuses for one
 * kind of request: the sender's for websocket replies, the linking one for HTTP replies. The tests
 * then read the error's kind, text, record and detail, and watch the log for bodies that fail to
 * decode. The same status can mean different things in the two mappings, so each has its own test.
 */
#include <gtest/gtest.h>

#include "platform/log/capture.hpp"
#include "service/http/send_replies.hpp"

using namespace brenik;

namespace {
// An empty `body` leaves the reply's body unset, so a case written with "" stands for a reply
// without a body, not one with zero bytes.
WebSocketResponse ws(std::optional<std::uint32_t> status, std::string body = "") {
  WebSocketResponse r;
  r.status = status;
  if (!body.empty()) r.body = std::vector<std::uint8_t>(body.begin(), body.end());
  return r;
}
std::expected<WebSocketResponse, ServiceError> send_reply(WebSocketResponse r) {
  return service_status_to_error_with(std::move(r), service_status_to_error_sender);
}
}  // namespace

TEST(SendReplies, SpecialStatuses) {
  // The keys come in the opposite order to the printed record and include an unknown one, so
  // decoding must go by name and skip what it doesn't know.
  auto r409 = send_reply(ws(409, R"({"extraDevices":[],"other":{"x":[1]},"missingDevices":[2,3]})"));
  ASSERT_FALSE(r409);
  EXPECT_EQ(r409.error().kind(), ServiceErrorKind::MismatchedDevicesException);
  EXPECT_EQ(r409.error().text(), "MismatchedDevices { missing_devices: [2, 3], extra_devices: [] }");
  ASSERT_TRUE(r409.error().record<MismatchedDevices>());
  EXPECT_EQ(r409.error().record<MismatchedDevices>()->missing_devices, (std::vector<DeviceId>{2, 3}));
  // The record is also accepted as a bare array, read by position: missing devices first, then
  // extra ones.
  EXPECT_EQ(send_reply(ws(409, "[[2],[]]")).error().text(),
            "MismatchedDevices { missing_devices: [2], extra_devices: [] }");

  // Order and duplicates survive decoding: 3, 2, 3 is neither sorted nor reduced to a set.
  auto r410 = send_reply(ws(410, R"({"staleDevices":[3,2,3]})"));
  EXPECT_EQ(r410.error().text(), "StaleDevices { stale_devices: [3, 2, 3] }");
  auto r428 = send_reply(ws(428, R"({"token":"t","options":["recaptcha","pushChallenge"]})"));
  EXPECT_EQ(r428.error().text(),
            "Proof required: ProofRequired { token: \"t\", options: [\"recaptcha\", \"pushChallenge\"] }");
  // The body isn't JSON, yet the 404 text comes out as usual: this status is settled without
  // decoding.
  EXPECT_EQ(send_reply(ws(404, "whatever")).error().text(), "recipient is not registered");
  auto r413 = ws(413);
  r413.headers.push_back("Retry-After: 30");
  // `send_reply` takes its argument by value, so `r413` is copied here and can be sent again on
  // the next line.
  EXPECT_EQ(send_reply(r413).error().kind(), ServiceErrorKind::RateLimitExceeded);
  EXPECT_EQ(send_reply(r413).error().retry_after(), std::chrono::seconds(30));
  // No Retry-After header here: the limit is still reported as such.
  EXPECT_EQ(send_reply(ws(429)).error().kind(), ServiceErrorKind::RateLimitExceeded);
  EXPECT_EQ(send_reply(ws(401)).error().text(), "Authorization failed");
  auto ok = send_reply(ws(200, "body"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, ws(200, "body").body);
  // A reply with no status at all counts as success, not as an unknown code.
  EXPECT_TRUE(send_reply(ws(std::nullopt)));
}

// A special status whose body doesn't decode must not lose the reply: the error falls back to the
// unhandled kind, keeps status and raw body, and the decoding failure is logged.
TEST(SendReplies, BadBodiesBecomeUnhandled) {
  struct Case {
    std::uint32_t status;
    const char* body;
  };
  // Each body breaks one rule: a required field is missing, a device id is out of range (0, 128
  // and above, negative), a number isn't written as an integer (2e0 is refused although it equals
  // 2), a field has the wrong type, the body is absent, a key is repeated, or text follows the
  // closing brace.
  const Case cases[] = {
      {409, R"({"missingDevices":[2]})"},
      {410, R"({"staleDevices":[0]})"},
      {410, R"({"staleDevices":[128]})"},
      {410, R"({"staleDevices":[200]})"},
      {410, R"({"staleDevices":[300]})"},
      {410, R"({"staleDevices":[-1]})"},
      {410, R"({"staleDevices":[1.5]})"},
      {410, R"({"staleDevices":[2e0]})"},
      {428, R"({"token":"t","options":"x"})"},
      {409, ""},
      {410, R"({"staleDevices":[1],"staleDevices":[2]})"},
      {410, R"({"staleDevices":[1]} x)"},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so a line logged by an earlier body can't satisfy this one's
    // check.
    platform::log::LogCapture logged;
    auto r = send_reply(ws(c.status, c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().kind(), ServiceErrorKind::UnhandledResponseCode) << c.body;
    EXPECT_EQ(r.error().status(), c.status) << c.body;
    EXPECT_EQ(r.error().detail(), c.body);
    EXPECT_TRUE(logged.contains("ERROR brenik::push_service::response: JSON decoding in error handling failed"))
        << c.body;
  }
  // Called directly, the decoder gives its own reason, which the fallback error's kind doesn't
  // show.
  EXPECT_EQ(stale_devices_decode(R"({"staleDevices":[0]})").error(), "invalid device id");
}

// What the service sends back can be as long as a reply's body cap: the error texts and log lines
// show the head of each long value, and the record keeps it whole.
TEST(SendReplies, LongRepliesShowTheirHead) {
  const std::string mib(1 << 20, 'k');
  std::string many_ids = "[";
  // The comma goes before each element but the first, giving 100000 ids in 200001 bytes.
  for (int i = 0; i < 100000; ++i) many_ids += i ? ",2" : "2";
  many_ids += "]";
  std::string many_options = "[";
  for (int i = 0; i < 100000; ++i) many_options += i ? ",\"o\"" : "\"o\"";
  many_options += "]";
  // The head is 256 bytes, so 1048576 - 256 = 1048320 are reported as left out.
  const std::string kkk_head = "kkk… " + std::to_string(mib.size() - 256) + " more bytes";
  struct Case {
    const char* name;
    std::uint32_t status;
    std::string body;
    std::string shown;
  };
  // Lists show 64 elements: 100000 - 64 = 99936 more. In the 428 case the quote closes before the
  // ellipsis, and the options must still follow the shortened token. The last body holds a raw
  // control character inside a string, which JSON forbids, so it takes the fallback path with its
  // long text.
  const std::vector<Case> cases{
      {"mismatched devices", 409, "{\"missingDevices\":" + many_ids + ",\"extraDevices\":[]}",
       "2, 2, … 99936 more], extra_devices: [] }"},
      {"stale devices", 410, "{\"staleDevices\":" + many_ids + "}", "2, 2, … 99936 more] }"},
      {"proof required", 428, "{\"token\":\"" + mib + "\",\"options\":" + many_options + "}",
       "kkk\"… " + std::to_string(mib.size() - 256) + " more bytes, options: [\"o\", \"o\", "},
      {"an unexpected status", 500, mib, kkk_head},
      {"a body that does not parse", 409, "{\"missingDevices\":\"" + mib + "\x01\"}",
       "Unexpected response: HTTP 409 Conflict: {\"missingDevices\":\"kkk"},
  };
  for (const Case& c : cases) {
    platform::log::LogCapture logged;
    auto r = send_reply(ws(c.status, c.body));
    ASSERT_FALSE(r) << c.name;
    const std::string text = r.error().text();
    EXPECT_LT(text.size(), 4096u) << c.name;
    EXPECT_NE(text.find(c.shown), std::string::npos) << c.name << ": " << text.substr(0, 1000);
    // The fallback path logs too, so the bound has to hold for log lines as well as for the error
    // text.
    for (const auto& line : logged.lines()) EXPECT_LT(line.size(), 4096u) << c.name << ": " << line.substr(0, 1000);
  }
  // Shortening applies to the text alone: the record must return the full token, since a caller
  // has to use it whole.
  auto proof = send_reply(ws(428, "{\"token\":\"" + mib + "\",\"options\":[]}"));
  ASSERT_TRUE(proof.error().record<ProofRequired>());
  EXPECT_EQ(proof.error().record<ProofRequired>()->token, mib);
}

TEST(LinkReplies, StatusesAndBody) {
  // The same wrapper as in `send_reply`, given an HTTP reply and the linking status function
  // instead.
  auto link = [](std::uint16_t status, std::string body = "") {
    return service_status_to_error_with(HttpResponse{status, {}, std::move(body)}, link_status_to_error);
  };
  EXPECT_EQ(link(411, R"({"current":5,"max":6})").error().text(), "Device limit reached: 5 out of 6 devices.");
  // Without "current" the limit can't be stated, so the 411 falls back to the unhandled kind.
  EXPECT_EQ(link(411, R"({"max":6})").error().kind(), ServiceErrorKind::UnhandledResponseCode);
  EXPECT_EQ(link(403).error().text(), "invalid device verification code");
  // When sending, 409 means mismatched devices and needs a body; here it is a fixed text with
  // none.
  EXPECT_EQ(link(409).error().text(), "device capabilities are a downgrade");
  EXPECT_EQ(link(401).error().text(), "Authorization failed");
  EXPECT_TRUE(link(200));
  auto good = link_response_decode(R"({"uuid":"a","pni":"b","deviceId":2})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->device_id, 2);
  // "pni" is required, and the next two lines refuse device ids on either side of the accepted
  // range, 0 and 128.
  EXPECT_FALSE(link_response_decode(R"({"uuid":"a","deviceId":2})"));
  EXPECT_EQ(link_response_decode(R"({"uuid":"a","pni":"b","deviceId":0})").error(), "invalid device id");
  EXPECT_EQ(link_response_decode(R"({"uuid":"a","pni":"b","deviceId":128})").error(), "invalid device id");
}
