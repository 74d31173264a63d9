/*
 * Checks how a reply's status becomes success or a service error, for replies over HTTP and over
 * the websocket alike. Small helpers build a reply and reduce the result to one text, so the cases
 * can be plain tables. Beyond the status, the tests follow the retry delay taken from a header,
 * the record read from a locked reply, and what is logged along the way. The captures are created
 * before the call whose log lines they check, and mostly once per case so that lines of one case
 * cannot satisfy another.
 */
#include <gtest/gtest.h>

#include "platform/log/capture.hpp"
#include "service/http/cdn.hpp"
#include "service/http/response.hpp"

using namespace brenik;
using namespace std::chrono_literals;

namespace {
WebSocketResponse ws(std::optional<std::uint32_t> status, std::vector<std::string> headers = {},
                     std::string body = "") {
  WebSocketResponse r;
  r.status = status;
  r.headers = std::move(headers);
  // An empty text leaves the body unset, as in a reply that came without one.
  if (!body.empty()) r.body = std::vector<std::uint8_t>(body.begin(), body.end());
  return r;
}
HttpResponse http(std::uint16_t status, std::vector<std::pair<std::string, std::string>> headers = {},
                  std::string body = "") {
  return HttpResponse{status, std::move(headers), std::move(body)};
}
// Success gives "ok" and a failure gives its message, which lets one column of a table hold both
// outcomes.
std::string text_of(const std::expected<WebSocketResponse, ServiceError>& r) { return r ? "ok" : r.error().text(); }
std::string text_of(const std::expected<HttpResponse, ServiceError>& r) { return r ? "ok" : r.error().text(); }
}  // namespace

TEST(StatusMapping, TheGeneralTable) {
  struct Case {
    std::uint16_t status;
    const char* text;
  };
  // Success is a short list and not the whole 2xx range: 203 and 206 are reported as unexpected.
  // Such a text joins the code, its standard phrase and the body.
  const Case cases[] = {
      {200, "ok"},
      {201, "ok"},
      {202, "ok"},
      {204, "ok"},
      {401, "Authorization failed"},
      {403, "Authorization failed"},
      {404, "Not found."},
      {413, "Rate limit exceeded: retry after unspecified"},
      {429, "Rate limit exceeded: retry after unspecified"},
      {499, "client version too old; upgrade required"},
      {508, "request rejected by the server"},
      {203, "Unexpected response: HTTP 203 Non-Authoritative Information: b"},
      {206, "Unexpected response: HTTP 206 Partial Content: b"},
      {301, "Unexpected response: HTTP 301 Moved Permanently: b"},
      {400, "Unexpected response: HTTP 400 Bad Request: b"},
      {500, "Unexpected response: HTTP 500 Internal Server Error: b"},
  };
  for (const auto& c : cases) {
    platform::log::LogCapture logged;
    EXPECT_EQ(text_of(service_status_to_error(http(c.status, {}, "b"))), c.text) << c.status;
    EXPECT_EQ(text_of(service_status_to_error(ws(c.status, {}, "b"))), c.text) << c.status;
    // The debug line must appear exactly for the statuses the table does not know, so it is
    // checked for absence as well.
    bool unhandled = std::string_view(c.text).starts_with("Unexpected");
    EXPECT_EQ(logged.contains("DEBUG brenik::push_service::response: unhandled HTTP response"), unhandled) << c.status;
  }
  // The body is logged by its length only.
  platform::log::LogCapture logged;
  (void)service_status_to_error(http(400, {}, "{\"number\":\"+15550100\"}"));
  // The body holds a phone number, so the log must show just its length: the text is 22 bytes
  // long.
  EXPECT_FALSE(logged.contains("5550100"));
  EXPECT_TRUE(logged.contains("<elided 22 bytes>"));
}

// A websocket status is a 32-bit number that is cut to its low 16 bits: 65940 is 65536 + 404 and
// reads as 404, while 65736 is 65536 + 200 and passes. A missing status passes too, and so do 99
// and 1000, which lie outside the range of three-digit codes.
TEST(StatusMapping, WebsocketStatusDerivation) {
  EXPECT_EQ(text_of(service_status_to_error(ws(std::nullopt))), "ok");
  EXPECT_EQ(text_of(service_status_to_error(ws(1000))), "ok");
  EXPECT_EQ(text_of(service_status_to_error(ws(99))), "ok");
  EXPECT_EQ(text_of(service_status_to_error(ws(65940))), "Not found.");
  EXPECT_EQ(text_of(service_status_to_error(ws(65736))), "ok");
}

TEST(StatusMapping, RetryAfter) {
  struct Case {
    const char* value;
    std::optional<RetryDuration> expected;
    bool warns;
  };
  // The value is a whole number of seconds with an optional sign, and a negative one is passed on
  // as it is. A date, a fraction, an empty value, a lone sign or a number too large gives no delay
  // and a warning; the reply is still a rate limit error.
  const Case cases[] = {
      {"120", 120s, false},        {"+7", 7s, false},
      {"-3", -3s, false},          {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt, true},
      {"1.5", std::nullopt, true}, {"", std::nullopt, true},
      {"+", std::nullopt, true},   {"99999999999999999999", std::nullopt, true},
  };
  for (const auto& c : cases) {
    platform::log::LogCapture logged;
    auto r = service_status_to_error(http(429, {{"Retry-After", c.value}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().retry_after(), c.expected) << c.value;
    EXPECT_EQ(logged.contains("WARN brenik::push_service::response: could not parse rate limit duration"), c.warns)
        << c.value;
  }
  // Websocket headers arrive as single lines, so the name and value have to be split at the colon
  // and trimmed.
  EXPECT_EQ(service_status_to_error(ws(429, {"Retry-After : 120"})).error().retry_after(), RetryDuration(120s));
  // The name must match as a whole, and a line without a colon is passed over, so the third line
  // supplies the 9 seconds.
  EXPECT_EQ(service_status_to_error(ws(429, {"retry-after-x:5", "retry-after", "retry-after:9"})).error().retry_after(),
            RetryDuration(9s));
  platform::log::LogCapture logged;
  EXPECT_EQ(service_status_to_error(http(413)).error().retry_after(), std::nullopt);
  // A missing header is normal and must not be logged, unlike one that cannot be parsed.
  EXPECT_TRUE(logged.lines().empty());
  // A header that is not visible ASCII is not read.
  EXPECT_EQ(service_status_to_error(http(429, {{"retry-after", "1\x01"}})).error().retry_after(), std::nullopt);
  EXPECT_TRUE(logged.contains("could not read header as string"));
}

TEST(StatusMapping, LockedBodies) {
  auto locked = [](std::string body) { return service_status_to_error(http(423, {}, std::move(body))); };
  // In the object form each member may be absent, so an empty object is still a valid lock record.
  EXPECT_EQ(text_of(locked("{}")),
            "Registration lock is set: RegistrationLockFailure { length: None, time_remaining: None, "
            "svr1_credentials: None, svr2_credentials: None }");
  // Unknown members, nested ones included, do not change the result.
  EXPECT_EQ(text_of(locked(R"({"other": [1, {"x": 2}]})")), text_of(locked("{}")));
  EXPECT_EQ(
      text_of(locked(
          R"({"length": 4, "timeRemaining": 10, "backup_credentials": null, "svr2Credentials": {"username": "u", "password": "p"}})")),
      "Registration lock is set: RegistrationLockFailure { length: Some(4), time_remaining: Some(10), "
      "svr1_credentials: None, svr2_credentials: Some(AuthCredentials { username: \"u\", .. }) }");
  // The array form has to hold its four elements in order, with null for an absent one; "[1, 2]"
  // is among the refused bodies below.
  EXPECT_EQ(text_of(locked(R"([4, 10, null, ["u", "p"]])")),
            "Registration lock is set: RegistrationLockFailure { length: Some(4), time_remaining: Some(10), "
            "svr1_credentials: None, svr2_credentials: Some(AuthCredentials { username: \"u\", .. }) }");
  // When the record cannot be read, the reply is not lost: the error turns into an unhandled
  // response that keeps the status 423 and the body word for word. The failed decoding itself goes
  // to the log as a single line.
  for (const char* bad : {R"({"length": 1, "length": 2})", "not json", R"({"length": -1})", R"({"length": 1.5})",
                          R"({"length": "1"})", R"({} x)", R"([1, 2])"}) {
    platform::log::LogCapture logged;
    auto r = locked(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ServiceErrorKind::UnhandledResponseCode) << bad;
    EXPECT_EQ(r.error().status(), 423);
    EXPECT_EQ(r.error().detail(), bad);
    EXPECT_EQ(logged.lines().size(), 1u) << bad;
    EXPECT_TRUE(logged.contains("ERROR brenik::push_service::response: JSON decoding in error handling failed"));
  }
  EXPECT_TRUE(
      registration_lock_failure_decode("[1]").error().ends_with("struct RegistrationLockFailure with 4 elements"));
}

// The records the service and the CDN send, as log lines show them: each long text by its head.
TEST(StatusMapping, RecordRenderingsShowTheHeadOfLongTexts) {
  const std::string mib(1 << 20, 'k');
  // A long text is shown by its first 256 bytes and a count of the rest, here 1048576 - 256 =
  // 1048320.
  const std::string head = "kkk\"… " + std::to_string(mib.size() - 256) + " more bytes";
  AttachmentUploadForm form;
  form.key = mib;
  // Starting at 1000 gives names of equal width, so their text order is their number order. After
  // 64 headers, the last of them h1063, the rendering stops and counts the other 36.
  for (int i = 0; i < 100; ++i) form.headers["h" + std::to_string(1000 + i)] = "secret";
  RegistrationLockFailure lock;
  lock.svr2_credentials = AuthCredentials{mib, "password"};
  const struct {
    const char* name;
    std::string shown;
    std::string head;
  } cases[] = {
      {"upload form", form.debug(), head + ", headers: {\"h1000\": [redacted], "},
      {"upload form's headers", form.debug(), "\"h1063\": [redacted], … 36 more}"},
      {"resume info", ResumeInfo{mib, 0}.debug(), "content_range: Some(\"kkk"},
      {"registration lock", lock.debug(), "svr2_credentials: Some(AuthCredentials { username: \"kkk"},
  };
  for (const auto& c : cases) {
    // The bound covers the whole rendering, so a field of 1 MiB cannot flood a log line.
    EXPECT_LT(c.shown.size(), 4096u) << c.name;
    EXPECT_NE(c.shown.find(c.head), std::string::npos) << c.name << ": " << c.shown.substr(0, 2000);
    // Header values are replaced by a marker, so the value used above must not turn up anywhere.
    EXPECT_EQ(c.shown.find("secret"), std::string::npos) << c.name;
  }
}

TEST(StatusMapping, InvalidUtf8BecomesReplacementCharacters) {
  // The byte 0xFF cannot occur in UTF-8 and becomes U+FFFD, the three bytes EF BF BD. The literal
  // is split because the b would otherwise be read as another hex digit of the escape.
  auto r = service_status_to_error(ws(500, {},
                                      std::string("a\xff"
                                                  "b")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().detail(),
            "a\xEF\xBF\xBD"
            "b");
}

// The given handler sees the reply before the general table does. An error from it is final, so
// 404 becomes an unregistered recipient; a reply it hands back goes on to the table and gets the
// usual text for 404.
TEST(StatusMapping, HandlerFirst) {
  auto stop = [](WebSocketResponse) -> std::expected<WebSocketResponse, ServiceError> {
    return std::unexpected(ServiceError::simple(ServiceErrorKind::UnregisteredRecipient));
  };
  auto pass = [](WebSocketResponse r) -> std::expected<WebSocketResponse, ServiceError> { return r; };
  EXPECT_EQ(text_of(service_status_to_error_with(ws(404), stop)), "recipient is not registered");
  EXPECT_EQ(text_of(service_status_to_error_with(ws(404), pass)), "Not found.");
}
