// Requests over a websocket as the caller builds them, and the answers to pushed requests.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "service/websocket/request.hpp"

namespace brenik {
namespace {

// Checks the helpers around websocket requests, and the handle that sends them, without opening a
// connection. Tables of cases pin which pushed requests are answered with 200 and which with 400,
// and how a login string is put together from an id and a device. Further tests look at a newly
// built request and a newly built handle, where most of what is checked is what has to be absent.
// The tests share no state and can run in any order.
TEST(ServerRequestAnswer, RecognisesOnlyTheTwoPutsByteForByte) {
  struct Case {
    std::optional<std::string> verb;
    std::optional<std::string> path;
    bool recognised;
  };
  // The near misses differ from an accepted row in one detail: letter case, a trailing slash, a
  // query, or a lone question mark. All of them must give 400, so the path may be neither
  // normalised nor matched by prefix. A missing verb or path is answered with 400 too.
  const Case cases[] = {
      {"PUT", "/api/v1/message", true},
      {"PUT", "/api/v1/queue/empty", true},
      {"GET", "/api/v1/message", false},
      {"put", "/api/v1/message", false},
      {"PUT", "/api/v1/message/", false},
      {"PUT", "/api/v1/message?x=1", false},
      {"PUT", "/api/v1/queue/empty?", false},
      {"PUT", "/API/v1/message", false},
      {std::nullopt, "/api/v1/message", false},
      {"PUT", std::nullopt, false},
      {"PUT", "/v1/address", false},
  };
  for (const auto& c : cases) {
    WebSocketRequest request;
    request.verb = c.verb;
    request.path = c.path;
    request.id = 77;
    // Headers and body are filled in so that the checks below prove the answer leaves them out.
    request.headers = {"x:y"};
    request.body = std::vector<std::uint8_t>{1, 2};
    WebSocketResponse answer = server_request_answer(request);
    SCOPED_TRACE(c.verb.value_or("<none>") + " " + c.path.value_or("<none>"));
    EXPECT_EQ(answer.id, std::optional<std::uint64_t>(77));
    EXPECT_EQ(answer.status, std::optional<std::uint32_t>(c.recognised ? 200 : 400));
    EXPECT_EQ(answer.message, std::optional<std::string>(c.recognised ? "OK" : "Unknown"));
    EXPECT_TRUE(answer.headers.empty());
    EXPECT_FALSE(answer.body.has_value());
  }
}

TEST(ServerRequestAnswer, AnswerWithoutIdForRequestWithoutId) {
  WebSocketRequest request;
  request.verb = "PUT";
  request.path = "/api/v1/queue/empty";
  EXPECT_FALSE(server_request_answer(request).id.has_value());
}

TEST(WebSocketRequestMessage, VerbIsTheMethodTextAndNothingElseIsSet) {
  for (std::string_view method : {"GET", "PUT", "DELETE", "PATCH", "QUERY", "PROPFIND"}) {
    WebSocketRequest request = websocket_request_message_new(method);
    EXPECT_EQ(request.verb, std::optional<std::string>(std::string(method)));
    EXPECT_FALSE(request.path || request.body || request.id);
    EXPECT_TRUE(request.headers.empty());
  }
}

}  // namespace
}  // namespace brenik

namespace brenik {
namespace {

TEST(CredentialsLogin, AciOrPhoneNumberWithTheDeviceIdUnlessPrimary) {
  // Parsed from upper case while the expected logins are lower case, so the login has to be
  // formatted from the parsed value.
  auto aci = uuid_parse_any("9D0652A3-DCC3-4D11-975F-74D61598733F");
  ASSERT_TRUE(aci);
  auto phone = phone_number_parse("+4915123456789");
  ASSERT_TRUE(phone);
  struct Case {
    std::optional<Uuid> aci;
    std::optional<std::uint8_t> device_id;
    std::string login;
  };
  // Device 1 adds no suffix, just like an absent device id, while device 2 adds ".2". The phone
  // number is set in each case, so the rows with an aci also show that the aci wins over it.
  const Case cases[] = {
      {*aci, 1, "9d0652a3-dcc3-4d11-975f-74d61598733f"},
      {*aci, 2, "9d0652a3-dcc3-4d11-975f-74d61598733f.2"},
      {*aci, std::nullopt, "9d0652a3-dcc3-4d11-975f-74d61598733f"},
      {std::nullopt, 3, "+4915123456789.3"},
      {std::nullopt, std::nullopt, "+4915123456789"},
  };
  for (const auto& c : cases) {
    ServiceCredentials credentials;
    credentials.password = "hunter2";
    credentials.phone_number = *phone;
    credentials.aci = c.aci;
    credentials.device_id = c.device_id;
    EXPECT_EQ(credentials_login(credentials), c.login);
    EXPECT_EQ(credentials.debug().find("hunter2"), std::string::npos);
  }
}

TEST(SignalWebSocketHandle, KeepsTheClientWithoutCredentials) {
  boost::asio::io_context io;
  // The ends called unused stay bound to the end of the test, so neither channel loses its other
  // side while the handle is checked.
  auto [requests, unused_requests] = platform::runtime::bounded_channel<OutgoingRequest>(io.get_executor(), 1);
  auto [unused_incoming, incoming] = platform::runtime::unbounded_channel<IncomingRequest>(io.get_executor());
  ServiceClient client;
  // Set on purpose: the handle has to drop credentials that the given client really had.
  client.credentials = HttpAuth{"user", "secret"};
  SignalWebSocket socket(client, requests, std::move(incoming));
  EXPECT_FALSE(socket.client().credentials.has_value());
  EXPECT_FALSE(websocket_is_closed(socket));
  EXPECT_FALSE(websocket_incoming_taken(socket));
}

}  // namespace
}  // namespace brenik
