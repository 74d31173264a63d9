// The service websockets against Signal's mock service: the provisioning socket, the unidentified
// and identified chat sockets with typed calls, the message pipe's acknowledgements, keep-alives on
// a manual clock, requests in flight when the socket drops, refused upgrades, size limits, and the
// request time-out that ordinary requests have and websockets don't.

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "platform/log/capture.hpp"
#include "platform/proto/message.hpp"
#include "platform/runtime/spawn.hpp"
#include "service/http/prekeys.hpp"
#include "service/http/response.hpp"
#include "service/proto/envelope.pb.hpp"
#include "service/proto/provisioning.pb.hpp"
#include "service/websocket/calls.hpp"
#include "service/websocket/message_pipe.hpp"
#include "service/websocket/request.hpp"
#include "tests/service/mock_service.hpp"

namespace brenik {
namespace {

using namespace std::chrono_literals;
namespace rt = platform::runtime;
using rt::Task;
using testing::MockService;
using Reply = std::expected<WebSocketResponse, ServiceError>;
using PipeResult = std::optional<std::expected<MessagePipeItem, ServiceError>>;

// Fixture of the tests below. The mock service is shared by the whole suite, while each test gets
// its own loop and clock. State kept by the mock therefore carries over between tests: its list of
// sockets grows, so a test looks at the last entry or compares with a count taken earlier. A test
// body is a coroutine given to `run`, which opens sockets with `connect`, steps time with `clock`,
// and uses `wait_until` to let the loop work while it asks the mock what arrived.
class WebSocketMock : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share the cost of one service
  // start. The raw pointer lets these two hooks decide when the service lives and ends.
  static void SetUpTestSuite() { mock_ = new MockService(); }
  static void TearDownTestSuite() {
    delete mock_;
    mock_ = nullptr;
  }
  // A fatal failure here makes gtest skip the test body, so a service that didn't start shows up
  // as this failure rather than as a string of failed calls.
  void SetUp() override { ASSERT_TRUE(mock_->ok()); }

  MockService& mock() { return *mock_; }
  boost::asio::io_context io;
  // `connect` gives the socket's task a pointer to this clock, so keep-alive time passes only when
  // a test calls `advance`. It must outlive the sockets, hence a member and not a local of
  // `connect`.
  rt::ManualClock clock;

  // Runs `body`, a lambda that returns a coroutine, on `io` until it ends. The lambda is handed
  // over whole instead of being called here: its captures live in the closure object, not in the
  // coroutine frame, so the closure has to exist for as long as the coroutine runs.
  template <class F>
  void run(F body) {
    auto result = rt::block_on(io, rt::detail::call_keeping(std::move(body)));
    // The assertion returns from `run` alone. Checks that a test makes after `run` still execute
    // when the body failed.
    ASSERT_TRUE(result.has_value()) << result.error().text();
  }

  // The mock account's own credentials (its primary device).
  ServiceCredentials account_credentials() {
    ServiceCredentials credentials;
    std::string username = mock().info()["username"];
    // The username is the account's uuid, a dot and the device number: one ending in ".1" gives
    // device 1. A uuid's text has no dot, so the first one found is the separator. Without a dot,
    // `substr(0, npos)` takes the whole name and `device_id` keeps its default.
    auto dot = username.find('.');
    auto aci = uuid_parse_any(username.substr(0, dot));
    EXPECT_TRUE(aci.has_value());
    if (aci) credentials.aci = *aci;
    if (dot != std::string::npos) credentials.device_id = std::uint8_t(std::stoi(username.substr(dot + 1)));
    credentials.password = mock().info()["password"];
    return credentials;
  }

  // Opens a socket to the mock on the fixture's clock. The parameters are taken by value so that
  // they live in the coroutine frame across its suspensions; references to a caller's temporaries
  // could dangle.
  Task<SignalWebSocket> connect(std::string path, std::string keep_alive_path,
                                std::vector<WebSocketHeader> headers = {},
                                std::optional<ServiceCredentials> credentials = std::nullopt) {
    WebSocketTaskOptions options;
    options.clock = &clock;
    auto connecting = push_service_ws_connect(mock().client(), std::move(path), std::move(keep_alive_path),
                                              std::move(headers), std::move(credentials), options);
    auto socket = co_await std::move(connecting);
    EXPECT_TRUE(socket.has_value()) << (socket ? "" : socket.error().text());
    // gtest's ASSERT macros use a plain `return`, which a coroutine can't contain. With no socket
    // to hand back, the exception is what stops the test body.
    if (!socket) throw std::runtime_error("no socket");
    co_return std::move(*socket);
  }

  // The last socket the mock saw opening.
  nlohmann::json last_socket() { return mock().call("ws_sockets").back(); }

  // Lets the loop run while `done` asks the mock, until it holds.
  template <class Done>
  static Task<bool> wait_until(Done done) {
    // `done` runs on the loop's own thread and blocks it during its call to the mock, so the
    // sockets make progress only in the yields between two checks.
    auto executor = co_await boost::asio::this_coro::executor;
    // Real time, not the manual clock: the mock is reached over real connections, and `clock`
    // stands still unless a test advances it.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (done()) co_return true;
      // Each post puts this coroutine behind the handlers that are already queued, so reads,
      // writes and spawned tasks get their turns before the next check.
      for (int k = 0; k < 50; ++k) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    }
    // The condition may have come true during the last yields, after the previous check, so it is
    // asked once more before giving up.
    co_return done();
  }

  // The frames the mock received on the last socket, decoded.
  std::vector<proto::WebSocketMessage> received(std::size_t from = 0) {
    std::vector<proto::WebSocketMessage> out;
    // Frames are binary and the mock's answers are JSON, so they travel as base64. `from` goes to
    // the mock as the index to start at; the default asks from the first frame.
    for (const auto& frame : mock().call("ws_received", {{"from", from}})) {
      auto bytes = base64_decode(frame.get<std::string>());
      EXPECT_TRUE(bytes.has_value());
      auto decoded = platform::proto::decode<proto::WebSocketMessage>(*bytes);
      EXPECT_TRUE(decoded.has_value());
      // A frame that doesn't decode fails the test and is left out, which moves later frames up by
      // one index.
      if (decoded) out.push_back(std::move(*decoded));
    }
    return out;
  }

  static std::string aci_text(MockService& mock) { return mock.info()["aci"]; }

 private:
  // Static because gtest builds a new fixture object for each test, while the service has to
  // survive from one to the next.
  static MockService* mock_;
};

MockService* WebSocketMock::mock_ = nullptr;

// An envelope as the body of a pushed request. The timestamp serves as a marker by which a test
// tells its envelopes apart; the content is two arbitrary bytes, since the pipe is expected to
// pass them on as they are and nothing here decrypts them.
std::string envelope_base64(std::uint64_t timestamp) {
  proto::Envelope envelope;
  envelope.type = proto::Envelope::Type::UnidentifiedSender;
  envelope.server_timestamp = timestamp;
  envelope.content = std::vector<std::uint8_t>{0xAA, 0xBB};
  auto bytes = platform::proto::encode(envelope);
  return base64_encode(bytes.data(), bytes.size());
}

TEST_F(WebSocketMock, ProvisioningSocketYieldsTheProvisioningAddress) {
  run([&]() -> Task<void> {
    auto connecting = connect("/v1/websocket/provisioning/", "/v1/keepalive/provisioning");
    SignalWebSocket socket = co_await std::move(connecting);
    // Requests that the service starts come through this receiver, apart from the replies to the
    // client's own calls.
    auto incoming = socket.take_incoming_requests();
    EXPECT_TRUE(incoming.has_value());
    auto receiving = incoming->recv();
    auto first = co_await std::move(receiving);
    EXPECT_TRUE(first.has_value());
    if (!first) co_return;
    EXPECT_EQ(first->request.verb, std::optional<std::string>("PUT"));
    EXPECT_EQ(first->request.path, std::optional<std::string>("/v1/address"));
    EXPECT_TRUE(first->request.body.has_value());
    if (!first->request.body) co_return;
    auto address = platform::proto::decode<proto::ProvisioningAddress>(*first->request.body);
    EXPECT_TRUE(address.has_value());
    if (!address) co_return;
    EXPECT_TRUE(address->address && !address->address->empty());
    WebSocketResponse answer;
    // The answer repeats the request's id, which is how the service matches it to what it asked.
    answer.id = first->request.id;
    answer.status = 200;
    answer.message = "OK";
    EXPECT_TRUE(first->responder.send(std::move(answer)).has_value());
  });
  // The mock recorded how the socket was opened. No credentials and no headers were passed to
  // `connect`, so neither an authorization nor the stories header may show up.
  auto opened = last_socket();
  EXPECT_EQ(opened["path"], "/v1/websocket/provisioning/");
  EXPECT_EQ(opened["authorization"], false);
  EXPECT_EQ(opened["userAgent"], "quarnet-rs-0.8.0-dev");
  EXPECT_TRUE(opened["storiesHeader"].is_null());
}

TEST_F(WebSocketMock, UnidentifiedSocketCarriesTypedCalls) {
  run([&]() -> Task<void> {
    auto connecting = connect("/v1/websocket/", "/v1/keepalive");
    SignalWebSocket socket = co_await std::move(connecting);
    auto keys_call = http_request(socket, "GET", "/v2/keys/" + aci_text(mock()) + "/*").send();
    auto keys_reply = co_await std::move(keys_call);
    EXPECT_TRUE(keys_reply.has_value());
    if (!keys_reply) co_return;
    // A reply with a refusing status still counts as a reply, so `keys_reply` has a value for it
    // too. The status has to be turned into an error here, before the body is decoded as keys.
    auto accepted = service_status_to_error(std::move(*keys_reply));
    EXPECT_TRUE(accepted.has_value()) << (accepted ? "" : accepted.error().text());
    if (!accepted) co_return;
    auto keys = pre_key_response_decode(std::move(*accepted));
    EXPECT_TRUE(keys.has_value()) << (keys ? "" : keys.error().text());
    if (keys) {
      EXPECT_EQ(keys->identity_key.size(), 33u);
      EXPECT_FALSE(keys->devices.empty());
    }

    // Without an access key the profile is refused; the status mapping makes it Unauthorized.
    auto aci = uuid_parse_any(aci_text(mock()));
    auto profile_call = profile_fetch_ws(socket, *aci, std::nullopt);
    auto profile = co_await std::move(profile_call);
    EXPECT_FALSE(profile.has_value());
    if (!profile) {
      EXPECT_EQ(profile.error().text(), "Authorization failed");
    }
  });
  auto opened = last_socket();
  EXPECT_EQ(opened["authorization"], false);
  EXPECT_TRUE(opened["storiesHeader"].is_null());
}

TEST_F(WebSocketMock, IdentifiedSocketAndThePipesAcknowledgements) {
  run([&]() -> Task<void> {
    auto connecting =
        connect("/v1/websocket/", "/v1/keepalive", {{"X-Signal-Receive-Stories", "false"}}, account_credentials());
    SignalWebSocket socket = co_await std::move(connecting);
    auto whoami_call = http_request(socket, "GET", "/v1/accounts/whoami").send();
    auto whoami = co_await std::move(whoami_call);
    EXPECT_TRUE(whoami && whoami->status == std::optional<std::uint32_t>(200))
        << (whoami ? std::to_string(whoami->status.value_or(0)) : whoami.error().text());

    MessagePipe pipe(socket);
    // The service's queue is empty: it says so.
    for (;;) {
      // Drains the pipe up to the queue-empty notice, so that the envelopes pushed below are the
      // next items it gives. The loop also ends when the pipe ends or fails, which the expectation
      // reports.
      auto next = pipe.next();
      PipeResult item = co_await std::move(next);
      EXPECT_TRUE(item && *item);
      if (!item || !*item || std::holds_alternative<MessagePipeQueueEmpty>(**item)) break;
    }

    // Two envelopes: the consumer of the first fails, the second is processed and acknowledged.
    auto first_push =
        mock().call("ws_push", {{"verb", "PUT"}, {"path", "/api/v1/message"}, {"body", envelope_base64(1)}})["handle"];
    // The handle names this push, so that the mock can be asked later what the client answered to
    // it. Until an answer comes, the result says "pending".
    auto second_push =
        mock().call("ws_push", {{"verb", "PUT"}, {"path", "/api/v1/message"}, {"body", envelope_base64(2)}})["handle"];
    auto n1 = pipe.next();
    PipeResult first = co_await std::move(n1);
    EXPECT_TRUE(first && *first && std::holds_alternative<MessagePipeEnvelope>(**first));
    if (first && *first) {
      EXPECT_EQ(std::get<MessagePipeEnvelope>(**first).envelope.server_timestamp, std::optional<std::uint64_t>(1));
    }
    // Destroys the envelope together with its unused `ack`. This must not count as an answer: the
    // check at the end of this part expects the first push to be still pending.
    first.reset();  // failed: dropped unacknowledged
    auto n2 = pipe.next();
    PipeResult second = co_await std::move(n2);
    EXPECT_TRUE(second && *second && std::holds_alternative<MessagePipeEnvelope>(**second));
    if (!second || !*second) co_return;
    // A reference into `second`, which therefore must not be reset or reassigned while `delivered`
    // is in use.
    auto& delivered = std::get<MessagePipeEnvelope>(**second);
    EXPECT_EQ(delivered.envelope.server_timestamp, std::optional<std::uint64_t>(2));
    EXPECT_EQ(delivered.envelope.content,
              std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0xAA, 0xBB}));
    // Handing the envelope to the consumer is not yet an acknowledgement: the service still waits
    // until `acknowledge` is called.
    EXPECT_TRUE(mock().call("ws_push_result", {{"handle", second_push}}).value("pending", false));
    EXPECT_TRUE(delivered.ack.acknowledge().has_value());

    // `acknowledge` succeeding doesn't mean that the answer has arrived. The loop has to run to
    // send it, so the result is polled.
    auto waiting = wait_until([&] {
      return !mock().call("ws_push_result", {{"handle", second_push}}).contains("pending");
    });
    EXPECT_TRUE(co_await std::move(waiting));
    auto answer = mock().call("ws_push_result", {{"handle", second_push}});
    EXPECT_EQ(answer["status"], 200);
    EXPECT_EQ(answer["message"], "OK");
    // Acknowledgements belong to single envelopes: answering the second one leaves the first open.
    // Asking only after the second answer arrived gives a mistaken earlier one time to show.
    EXPECT_TRUE(mock().call("ws_push_result", {{"handle", first_push}}).value("pending", false));

    // A request the client doesn't know is answered 400 "Unknown".
    auto other = mock().call("ws_push", {{"verb", "PUT"}, {"path", "/api/v1/other"}})["handle"];
    auto reading = pipe.next();
    // The pipe answers an unknown request while `next` is running, but doesn't yield it as an
    // item. Awaiting `next` here would hang, so it runs as a task beside the wait and is aborted
    // at the end.
    auto next_item = rt::spawn(co_await boost::asio::this_coro::executor, std::move(reading));
    auto answered = wait_until([&] { return !mock().call("ws_push_result", {{"handle", other}}).contains("pending"); });
    EXPECT_TRUE(co_await std::move(answered));
    auto unknown = mock().call("ws_push_result", {{"handle", other}});
    EXPECT_EQ(unknown["status"], 400);
    EXPECT_EQ(unknown["message"], "Unknown");
    next_item.abort();
  });
  auto opened = last_socket();
  EXPECT_EQ(opened["authorization"], true);
  EXPECT_EQ(opened["storiesHeader"], "false");
}

TEST_F(WebSocketMock, KeepAlivesGoOutOnTheClockAndTheServicesAnswersKeepTheSocket) {
  platform::log::LogCapture logged;
  run([&]() -> Task<void> {
    auto connecting = connect("/v1/websocket/", "/v1/keepalive");
    SignalWebSocket socket = co_await std::move(connecting);
    // Each round: the tick's keep-alive, then a probe request whose answer, coming after the
    // keep-alive's, shows that the keep-alive was answered and handled.
    for (std::size_t round = 0; round < 3; ++round) {
      clock.advance(55s);
      std::vector<proto::WebSocketMessage> frames;
      auto seen = wait_until([&] {
        frames = received();
        // A round adds two frames, the keep-alive and then the probe, so round r finds its
        // keep-alive at index 2r: 0, 2 and 4. The wait holds until there are at least 1, 3 and 5
        // frames.
        return frames.size() > 2 * round;
      });
      EXPECT_TRUE(co_await std::move(seen));
      if (frames.size() <= 2 * round) co_return;
      const auto& keep_alive = frames[2 * round];
      EXPECT_EQ(keep_alive.request ? keep_alive.request->verb : std::nullopt, std::optional<std::string>("GET"));
      EXPECT_EQ(keep_alive.request ? keep_alive.request->path : std::nullopt,
                std::optional<std::string>("/v1/keepalive"));
      auto probe = http_request(socket, "GET", "/v1/accounts/whoami").send();
      auto reply = co_await std::move(probe);
      EXPECT_TRUE(reply.has_value());
    }
    // Had the answers not been counted, the tick of the second round would have closed the socket,
    // as the next test shows.
    EXPECT_FALSE(websocket_is_closed(socket));
  });
  EXPECT_TRUE(logged.contains("sending keep-alive"));
  EXPECT_FALSE(logged.contains("Websocket will be closed due to failed keepalives."));
  // Socket failures are logged with this prefix, as the tests below expect, so its absence means
  // that the task saw none.
  EXPECT_FALSE(logged.contains("SignalWebSocket"));
}

TEST_F(WebSocketMock, AnUnansweredKeepAliveClosesTheSocketWith1001) {
  run([&]() -> Task<void> {
    auto connecting = connect("/v1/websocket/", "/v1/keepalive");
    SignalWebSocket socket = co_await std::move(connecting);
    // A muted mock still records what it receives but doesn't answer. Muting comes after the
    // connection is open, so that the upgrade itself goes through.
    mock().call("ws_mute", {{"muted", true}});
    clock.advance(55s);
    // The first keep-alive must be seen before time moves again; otherwise the second tick might
    // come with no keep-alive outstanding.
    auto seen = wait_until([&] { return !received().empty(); });
    EXPECT_TRUE(co_await std::move(seen));
    // The second tick finds the first keep-alive unanswered, and the client closes with 1001, the
    // "going away" code of the WebSocket standard.
    clock.advance(55s);
    auto closed = wait_until([&] { return !last_socket()["open"].get<bool>(); });
    EXPECT_TRUE(co_await std::move(closed));
    EXPECT_EQ(last_socket()["closeCode"], 1001);
    // The lines above are the service's view of the closing; the client's own handle has to report
    // it as well.
    auto ended = wait_until([&] { return websocket_is_closed(socket); });
    EXPECT_TRUE(co_await std::move(ended));
  });
}

TEST_F(WebSocketMock, RequestsInFlightFailWhenTheSocketDrops) {
  platform::log::LogCapture logged;
  run([&]() -> Task<void> {
    auto connecting = connect("/v1/websocket/", "/v1/keepalive");
    SignalWebSocket socket = co_await std::move(connecting);
    mock().call("ws_mute", {{"muted", true}});
    auto executor = co_await boost::asio::this_coro::executor;
    auto call = rt::spawn(executor, http_request(socket, "GET", "/v1/keepalive").send());
    // The request must have reached the mock before the connection is cut. Cut earlier, it could
    // fail while being sent, with the other error text that the late request below gets.
    auto arrived = wait_until([&] { return !received().empty(); });
    EXPECT_TRUE(co_await std::move(arrived));
    mock().call("ws_terminate");
    auto joining = call.join();
    auto reply = co_await std::move(joining);
    // Two layers: the outer one says that the spawned task ran to its end, the inner one is the
    // request's own result, which must be an error.
    EXPECT_TRUE(reply.has_value());
    EXPECT_FALSE(*reply);
    if (reply && !*reply) {
      EXPECT_EQ(reply->error().text(), "Websocket closing: WebSocket closing while waiting for a response");
    }
    // After the drop a new request fails at the sending step, so its text differs from that of the
    // request that was waiting for a response.
    auto late = http_request(socket, "GET", "/v1/keepalive").send();
    auto late_reply = co_await std::move(late);
    EXPECT_FALSE(late_reply.has_value());
    if (!late_reply) {
      EXPECT_EQ(late_reply.error().text(), "Websocket closing: WebSocket closing while sending request");
    }
  });
  EXPECT_TRUE(logged.contains("ERROR"));
  EXPECT_TRUE(logged.contains("SignalWebSocket: Websocket"));
}

TEST_F(WebSocketMock, AServiceCloseFrameEndsTheSocketWithoutAnError) {
  platform::log::LogCapture logged;
  run([&]() -> Task<void> {
    auto connecting = connect("/v1/websocket/", "/v1/keepalive");
    SignalWebSocket socket = co_await std::move(connecting);
    // The mock waits for our close reply, which the loop gives: ask from another thread.
    std::thread closer([&] { mock().call("ws_close", {{"code", 4001}, {"reason", "moving on"}}); });
    auto ended = wait_until([&] { return websocket_is_closed(socket); });
    EXPECT_TRUE(co_await std::move(ended));
    // Joined only after the wait: joining first would block the loop's thread, which has to give
    // the close reply that the other thread is waiting for.
    closer.join();
  });
  EXPECT_TRUE(logged.contains("websocket closed code=4001 reason=\"moving on\""));
  // A close frame from the service is an ordinary end: its code and reason are logged, but no line
  // with the error prefix.
  EXPECT_FALSE(logged.contains("SignalWebSocket"));
}

TEST_F(WebSocketMock, FramesFromTheServiceAreBoundedAndCheckedAndEndTheSocketWhenBad) {
  struct Case {
    std::string name;
    std::string data;  // base64
    std::string error;
  };
  // One byte over the limit, the smallest message that must be refused. Its contents don't matter,
  // as the size alone decides.
  std::vector<std::uint8_t> huge(ws_max_message_size + 1, 0x08);
  // In a protobuf varint the high bit says that another byte follows. It is set in all four bytes,
  // so the data ends inside the first field tag and can't be decoded.
  std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff};
  const std::vector<Case> cases = {
      // Beast refuses the message at its header and fails the connection; over TLS what the task
      // hears is the failed teardown of the connection.
      {"over the size limit", base64_encode(huge.data(), huge.size()), "SignalWebSocket: Websocket error: "},
      {"not a frame", base64_encode(garbage.data(), garbage.size()),
       "SignalWebSocket: Error decoding protobuf frame: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that a line logged by one case can't satisfy the check of
    // the next.
    platform::log::LogCapture logged;
    run([&]() -> Task<void> {
      auto connecting = connect("/v1/websocket/", "/v1/keepalive");
      SignalWebSocket socket = co_await std::move(connecting);
      // Sent from another thread so that the loop stays free to read while the mock is sending.
      std::thread sender([&] { mock().call("ws_send_raw", {{"data", c.data}}); });
      auto ended = wait_until([&] { return websocket_is_closed(socket); });
      EXPECT_TRUE(co_await std::move(ended));
      sender.join();
    });
    // The expected texts end in ": ", so the kind of failure is checked and the library's detail
    // after it is left open.
    EXPECT_TRUE(logged.contains(c.error));
  }
}

// A refused login (401, 403) is the service's Unauthorized, as for any other request, so that it
// can't be taken for a network failure; any other refusal is the upgrade's failure.
TEST_F(WebSocketMock, ARefusedUpgradeFailsTheOpeningAsTheServiceSaidIt) {
  struct Case {
    const char* path;
    ServiceErrorKind kind;
    const char* text;
  };
  // The 200 is in the list because a WebSocket upgrade succeeds with 101 alone; a reply that is a
  // success elsewhere is a failure here.
  const std::vector<Case> cases = {
      {"/test/refuse-upgrade/401", ServiceErrorKind::Unauthorized, "Authorization failed"},
      {"/test/refuse-upgrade/403", ServiceErrorKind::Unauthorized, "Authorization failed"},
      {"/test/refuse-upgrade/404", ServiceErrorKind::WsError, "Websocket error: websocket upgrade failed"},
      {"/test/refuse-upgrade/429", ServiceErrorKind::WsError, "Websocket error: websocket upgrade failed"},
      {"/test/refuse-upgrade/500", ServiceErrorKind::WsError, "Websocket error: websocket upgrade failed"},
      {"/test/refuse-upgrade/200", ServiceErrorKind::WsError, "Websocket error: websocket upgrade failed"},
  };
  // Earlier tests opened sockets on the same shared mock, so the check at the end compares with
  // this count and not with zero.
  const std::size_t sockets_before = mock().call("ws_sockets").size();
  for (const auto& c : cases) {
    // The outcome must follow from the status alone, so each path is tried with and without a
    // login and has to give the same error.
    for (bool with_credentials : {true, false}) {
      SCOPED_TRACE(std::string(c.path) + (with_credentials ? " with credentials" : " without"));
      std::optional<ServiceCredentials> credentials;
      if (with_credentials) credentials = account_credentials();
      run([&]() -> Task<void> {
        // Called directly because the fixture's `connect` treats a failed opening as a test
        // failure and throws.
        auto connecting = push_service_ws_connect(mock().client(), c.path, "/v1/keepalive", {}, credentials);
        auto socket = co_await std::move(connecting);
        EXPECT_FALSE(socket.has_value());
        if (!socket) {
          EXPECT_EQ(socket.error().kind(), c.kind);
          EXPECT_EQ(socket.error().text(), c.text);
        }
      });
    }
  }
  // No socket was opened on the service's side.
  EXPECT_EQ(mock().call("ws_sockets").size(), sockets_before);
}

TEST_F(WebSocketMock, TheRequestTimeOutBindsOrdinaryRequestsButNotWebsockets) {
  // This test needs a client with its own short limit, so it builds one that trusts the mock's
  // certificate authority instead of using `mock().client()`.
  HttpClientSettings settings;
  settings.trust_pem = {mock().ca_pem()};
  settings.total_timeout = std::chrono::milliseconds(700);
  auto http = HttpClient::create(settings);
  ASSERT_TRUE(http.has_value());
  ServiceClient client{mock().configuration(), std::nullopt, *http, ServiceEnvironment::Staging};
  run([&]() -> Task<void> {
    WebSocketTaskOptions options;
    options.clock = &clock;
    auto connecting = push_service_ws_connect(client, "/v1/websocket/", "/v1/keepalive", {}, std::nullopt, options);
    auto socket = co_await std::move(connecting);
    EXPECT_TRUE(socket.has_value());
    if (!socket) co_return;

    // An ordinary request that takes longer than the limit fails...
    auto slow = service_request(client, HttpMethod::Get, ServicePathEndpoint{"/test/slow?ms=2000"}, Unidentified{});
    EXPECT_TRUE(slow.has_value());
    auto sending = client.send(std::move(*slow));
    auto slow_reply = co_await std::move(sending);
    EXPECT_FALSE(slow_reply.has_value());
    if (!slow_reply) {
      EXPECT_NE(slow_reply.error().text().find("timed out"), std::string::npos) << slow_reply.error().text();
    }

    // ...while the socket opened before it, older now than the limit, still carries requests.
    auto call = http_request(*socket, "GET", "/v2/keys/" + aci_text(mock()) + "/*").send();
    auto reply = co_await std::move(call);
    EXPECT_TRUE(reply && reply->status == std::optional<std::uint32_t>(200));
  });
}

}  // namespace
}  // namespace brenik
