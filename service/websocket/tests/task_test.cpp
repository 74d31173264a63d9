// The connection task against a websocket peer on loopback: requests and responses, pushed
// requests and their answers, the keep-alive on a manual clock, and every way the task ends.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <functional>

#include "platform/log/capture.hpp"
#include "platform/runtime/spawn.hpp"
#include "service/websocket/request.hpp"
#include "service/websocket/tests/local_peer.hpp"

namespace brenik {
namespace {

using namespace std::chrono_literals;
using testing::connect_local;
using testing::LocalPeer;
using testing::PeerRead;
namespace rt = platform::runtime;
using Reply = std::expected<WebSocketResponse, ServiceError>;
using platform::runtime::Task;

// Runs the connection task and a loopback peer on one io_context, with each test body as a
// coroutine passed to run. A request goes from the socket handle through the task to the peer, and
// the peer's response travels back to the caller waiting for its id. Requests pushed by the peer
// take the opposite way, to a consumer that answers through a responder. Keep-alives depend on a
// manual clock, so a test moves time itself and must let the task handle one step before it
// advances again. Log captures are declared outside run, which lets a test check the lines after
// its body has ended.
class SocketTask : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  // The task gets a pointer to this clock, so advancing it here moves the task's time as well.
  rt::ManualClock clock;

  // The body is a coroutine, so it has to use EXPECT: ASSERT expands to a plain return, which a
  // coroutine may not contain.
  template <class F>
  void run(F body) {
    // A coroutine lambda reaches its captures through the closure object, which therefore has to
    // live until the coroutine finishes. That is why the body is handed over whole instead of
    // being called here.
    auto result = rt::block_on(io, rt::detail::call_keeping(std::move(body)));
    // A failure returns from run alone; the test that called it carries on with the statements
    // after it.
    ASSERT_TRUE(result.has_value()) << result.error().text();
  }

  // A socket whose task runs on the manual clock, and its peer.
  Task<std::pair<SignalWebSocket, std::unique_ptr<LocalPeer>>> open(std::size_t max_message = ws_max_message_size,
                                                                    std::string keep_alive_path = "/v1/keepalive") {
    auto connecting = connect_local(max_message);
    auto connected = co_await std::move(connecting);
    auto executor = co_await boost::asio::this_coro::executor;
    WebSocketTaskOptions options;
    options.clock = &clock;
    SignalWebSocket socket = start_socket_task(executor, std::move(connected.transport), std::move(keep_alive_path),
                                               ServiceClient{}, options);
    // The caller has to hold on to both: once the last handle is gone the task ends, and the peer
    // is the other side of the same connection.
    co_return std::pair{std::move(socket), std::move(connected.peer)};
  }

  // Lets the loop run until `done` holds (I/O included); fails the test when it never does.
  template <class Done>
  static Task<void> wait_until(Done done) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Each post goes to the back of the executor's queue and gives other handlers a turn. The
    // limit counts turns and not time, so the wait works while the manual clock stands still. If
    // the condition already holds, nothing is posted.
    for (int i = 0; i < 200000 && !done(); ++i) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    EXPECT_TRUE(done());
  }

  // A request answered by the peer: once it is back, everything the peer sent before it has been
  // handled by the task.
  static Task<void> round_trip(const SignalWebSocket& socket, LocalPeer& peer) {
    auto executor = co_await boost::asio::this_coro::executor;
    // Spawned and not awaited: the call finishes after the peer has responded, and the peer is
    // driven by this same coroutine further down.
    auto call = rt::spawn(executor, http_request(socket, "GET", "/sync").send());
    auto r = peer.read_message();
    // The next message the peer reads has to be this request, so a test must have read all earlier
    // ones before it calls round_trip.
    auto m = co_await std::move(r);
    EXPECT_EQ(m.request ? m.request->path : std::nullopt, std::optional<std::string>("/sync"));
    auto a = peer.respond(m.request ? m.request->id : std::nullopt, 200);
    co_await std::move(a);
    auto j = call.join();
    (void)co_await std::move(j);
  }

  static std::string reason_of(const Reply& reply) {
    // A response becomes a marker text, so comparing it with an expected error fails cleanly
    // instead of reading an error that is not there.
    return reply ? std::string("(a response)") : reply.error().text();
  }
};

TEST_F(SocketTask, ResponsesReachTheirCallersByIdWhateverTheOrder) {
  run([&]() -> Task<void> {
    auto opening = open();
    auto [socket, peer] = co_await std::move(opening);
    auto executor = co_await boost::asio::this_coro::executor;
    // Both calls are spawned before anything is answered, so two requests are outstanding at once
    // and their ids have to tell them apart.
    auto first = rt::spawn(executor, http_request(socket, "GET", "/v1/certificate/delivery?includeE164=false").send());
    auto second = rt::spawn(executor, http_request(socket, "PUT", "/v1/messages/x").header("a", "1").send_json("{}"));

    auto r1 = peer->read_message();
    proto::WebSocketMessage m1 = co_await std::move(r1);
    auto r2 = peer->read_message();
    proto::WebSocketMessage m2 = co_await std::move(r2);
    for (const auto* m : {&m1, &m2}) {
      EXPECT_EQ(m->type, std::optional<std::int32_t>(proto::WebSocketMessage::Type::Request));
      EXPECT_TRUE(m->request && m->request->id);
      EXPECT_FALSE(m->response);
    }
    // The test does not rely on which request arrives first; the verb decides which message is
    // which.
    const auto& get = m1.request->verb == "GET" ? *m1.request : *m2.request;
    const auto& put = m1.request->verb == "GET" ? *m2.request : *m1.request;
    EXPECT_EQ(get.path, std::optional<std::string>("/v1/certificate/delivery?includeE164=false"));
    EXPECT_FALSE(get.body);
    EXPECT_TRUE(get.headers.empty());
    // Headers travel as "name:value" without a space, and send_json puts its content type after
    // the caller's own header.
    EXPECT_EQ(put.headers, (std::vector<std::string>{"a:1", "content-type:application/json"}));
    EXPECT_EQ(put.body, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{'{', '}'}));

    // Answered in reverse order; a 404 is a response like any other.
    auto a1 = peer->respond(put.id, 404, "gone");
    // The PUT is answered first. If responses were matched by age and the GET had been sent first,
    // the GET would receive this 404.
    co_await std::move(a1);
    auto a2 = peer->respond(get.id, 200, "cert");
    co_await std::move(a2);
    auto j1 = first.join();
    auto got_get = co_await std::move(j1);
    auto j2 = second.join();
    auto got_put = co_await std::move(j2);
    // There are two layers to check: the outer one tells whether the spawned call ran to its end,
    // the inner one whether it got a response or an error.
    EXPECT_TRUE(got_get && *got_get);
    EXPECT_TRUE(got_put && *got_put);
    EXPECT_EQ((**got_get).status, std::optional<std::uint32_t>(200));
    EXPECT_EQ((**got_get).id, get.id);
    EXPECT_EQ((**got_put).status, std::optional<std::uint32_t>(404));
    EXPECT_EQ((**got_put).id, put.id);
  });
}

TEST_F(SocketTask, OwnIdIsKeptUnlessItIsOutstanding) {
  run([&]() -> Task<void> {
    auto opening = open();
    auto [socket, peer] = co_await std::move(opening);
    auto executor = co_await boost::asio::this_coro::executor;
    WebSocketRequest request = websocket_request_message_new("GET");
    request.path = "/a";
    request.id = 42;
    auto first = rt::spawn(executor, websocket_request_send(socket, request));
    auto r1 = peer->read_message();
    auto m1 = co_await std::move(r1);
    EXPECT_EQ(m1.request->id, std::optional<std::uint64_t>(42));
    // The id 42 is still waiting for its response, so the same request has to go out under another
    // id. With 42 used twice, a response to 42 could not be assigned to one caller.
    auto second = rt::spawn(executor, websocket_request_send(socket, request));
    auto r2 = peer->read_message();
    auto m2 = co_await std::move(r2);
    EXPECT_TRUE(m2.request->id && *m2.request->id != 42);
    auto a1 = peer->respond(42, 200);
    co_await std::move(a1);
    // A status other than the first one's 200, so swapped responses would be noticed.
    auto a2 = peer->respond(m2.request->id, 201);
    co_await std::move(a2);
    auto j1 = first.join();
    auto got1 = co_await std::move(j1);
    auto j2 = second.join();
    auto got2 = co_await std::move(j2);
    EXPECT_EQ((**got1).status, std::optional<std::uint32_t>(200));
    EXPECT_EQ((**got2).status, std::optional<std::uint32_t>(201));
  });
}

TEST_F(SocketTask, KeepAliveEvery55SecondsOnTheClockAndCloseWhenOneGoesUnanswered) {
  platform::log::LogCapture logged;
  run([&]() -> Task<void> {
    auto opening = open();
    auto [socket, peer] = co_await std::move(opening);
    auto executor = co_await boost::asio::this_coro::executor;

    // Not yet at 54 s: the first frame the peer sees is a caller's request.
    clock.advance(54s);
    // This call is never answered. It is still waiting when the socket closes at the end of the
    // test, where its error is checked.
    auto call = rt::spawn(executor, http_request(socket, "GET", "/probe").send());
    auto r0 = peer->read_message();
    auto probe = co_await std::move(r0);
    EXPECT_EQ(probe.request->path, std::optional<std::string>("/probe"));

    // 54 s and 1 s make 55 s, the moment of the first keep-alive.
    clock.advance(1s);
    auto r1 = peer->read_message();
    auto keep_alive = co_await std::move(r1);
    EXPECT_EQ(keep_alive.request->verb, std::optional<std::string>("GET"));
    EXPECT_EQ(keep_alive.request->path, std::optional<std::string>("/v1/keepalive"));
    EXPECT_FALSE(keep_alive.request->body);
    EXPECT_TRUE(keep_alive.request->headers.empty());
    auto a1 = peer->respond(keep_alive.request->id, 204);
    co_await std::move(a1);
    // The 204 has to be handled before the clock moves on. Otherwise the next tick could find the
    // first keep-alive still unanswered and close the socket.
    auto synced = round_trip(socket, *peer);
    co_await std::move(synced);

    // Answered with 503: a warning, and the socket stays.
    clock.advance(55s);
    auto r2 = peer->read_message();
    auto second = co_await std::move(r2);
    EXPECT_EQ(second.request->path, std::optional<std::string>("/v1/keepalive"));
    // A new id for each keep-alive, so a late response to an old one cannot pass for the answer to
    // the current one.
    EXPECT_NE(second.request->id, keep_alive.request->id);
    auto a2 = peer->respond(second.request->id, 503);
    co_await std::move(a2);
    // Besides checking the warning, this makes sure the 503 has been handled before the clock is
    // advanced again. Any valid status counts as an answer, even one that reports a failure.
    co_await wait_until([&] { return logged.contains("response code for keep-alive not successful"); });
    EXPECT_TRUE(logged.contains("status=503 Service Unavailable"));

    // The third goes unanswered: at the next tick the socket closes with 1001.
    clock.advance(55s);
    auto r3 = peer->read_message();
    auto third = co_await std::move(r3);
    EXPECT_EQ(third.request->path, std::optional<std::string>("/v1/keepalive"));
    // The keep-alives went out at 55, 110 and 165 s. The tick at 220 s finds the third one
    // unanswered, so the service has one full interval to respond.
    clock.advance(55s);
    // Uses read and not read_message, because a close is expected here and not a message.
    auto r4 = peer->read();
    PeerRead closed = co_await std::move(r4);
    EXPECT_EQ(closed.kind, PeerRead::Kind::Closed);
    EXPECT_EQ(closed.close_code, 1001);

    // The caller still waiting learns that the socket went; later sends fail at once.
    auto j = call.join();
    auto reply = co_await std::move(j);
    EXPECT_EQ(reason_of(*reply), "Websocket closing: WebSocket closing while waiting for a response");
    // The waiting caller may get its error before the handle reports the socket as closed, so the
    // late request is held back until it does.
    co_await wait_until([&] { return websocket_is_closed(socket); });
    auto late = http_request(socket, "GET", "/late").send();
    auto late_reply = co_await std::move(late);
    EXPECT_EQ(reason_of(late_reply), "Websocket closing: WebSocket closing while sending request");
  });
  EXPECT_TRUE(logged.contains("WARN"));
  EXPECT_TRUE(logged.contains("Websocket will be closed due to failed keepalives."));
  // This prefix starts the line logged when the task ends with an error. Closing after a missed
  // keep-alive must not count as one.
  EXPECT_FALSE(logged.contains("SignalWebSocket: "));
}

TEST_F(SocketTask, KeepAliveAnsweredWithoutAValidStatusEndsTheTaskWithAnIoError) {
  // Absent, below 100, or too large: 65536 + 1000 is 66536, which does not fit into 16 bits and
  // must not be cut down to 1000. Unlike the valid 503 in the test above, these end the task.
  for (std::optional<std::uint32_t> status :
       {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0), std::optional<std::uint32_t>(99),
        std::optional<std::uint32_t>(65536 + 1000)}) {
    platform::log::LogCapture logged;
    // Each case has its own clock, starting from zero and connected to no task of an earlier case.
    // The setup is written out here because open uses the clock of the fixture.
    rt::ManualClock fresh;
    run([&]() -> Task<void> {
      auto connecting = connect_local();
      auto connected = co_await std::move(connecting);
      auto executor = co_await boost::asio::this_coro::executor;
      WebSocketTaskOptions options;
      options.clock = &fresh;
      auto socket = start_socket_task(executor, std::move(connected.transport), "/v1/keepalive/provisioning",
                                      ServiceClient{}, options);
      fresh.advance(55s);
      auto r = connected.peer->read_message();
      auto keep_alive = co_await std::move(r);
      EXPECT_EQ(keep_alive.request->path, std::optional<std::string>("/v1/keepalive/provisioning"));
      auto a = connected.peer->respond(keep_alive.request->id, status);
      co_await std::move(a);
      co_await wait_until([&] { return websocket_is_closed(socket); });
    });
    // An absent status is printed as 0, so the first two cases look the same in a failure message.
    EXPECT_TRUE(logged.contains("ERROR")) << (status ? *status : 0);
    EXPECT_TRUE(logged.contains("SignalWebSocket: i/o error"));
  }
}

TEST_F(SocketTask, PushedRequestsGoToTheConsumerAndItsAnswersBackInTheOrderItAnswers) {
  platform::log::LogCapture logged;
  run([&]() -> Task<void> {
    auto opening = open();
    auto [socket, peer] = co_await std::move(opening);
    auto incoming = socket.take_incoming_requests();
    EXPECT_TRUE(incoming.has_value());
    EXPECT_TRUE(websocket_incoming_taken(socket));
    // The incoming requests can be taken once; a second attempt yields nothing, so there are never
    // two consumers.
    EXPECT_FALSE(socket.take_incoming_requests().has_value());

    for (std::uint64_t id : {1, 2, 3}) {
      // The body is the id as a single byte, which lets the check on the third request tell that
      // id and body stayed together.
      auto pushing = peer->push(id, "PUT", "/api/v1/message", std::vector<std::uint8_t>{std::uint8_t(id)});
      co_await std::move(pushing);
    }
    // All three are collected before any is answered, so the responders are outstanding together
    // and the order of the answers is free.
    std::vector<IncomingRequest> got;
    for (int i = 0; i < 3; ++i) {
      auto receiving = incoming->recv();
      auto item = co_await std::move(receiving);
      EXPECT_TRUE(item.has_value());
      got.push_back(std::move(*item));
    }
    EXPECT_EQ(got[0].request.id, std::optional<std::uint64_t>(1));
    EXPECT_EQ(got[2].request.body, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{3}));

    // Answered 3 then 1; 2 is dropped unanswered and never reaches the peer.
    EXPECT_TRUE(got[2].responder.send(server_request_answer(got[2].request)).has_value());
    { auto dropped = std::move(got[1].responder); }
    EXPECT_TRUE(got[0].responder.send(server_request_answer(got[0].request)).has_value());
    auto r1 = peer->read_message();
    auto first = co_await std::move(r1);
    // The second message has to be the answer to 1. Had the dropped request 2 produced an answer,
    // it could turn up here instead.
    auto r2 = peer->read_message();
    auto second = co_await std::move(r2);
    EXPECT_EQ(first.type, std::optional<std::int32_t>(proto::WebSocketMessage::Type::Response));
    EXPECT_EQ(first.response->id, std::optional<std::uint64_t>(3));
    EXPECT_EQ(first.response->status, std::optional<std::uint32_t>(200));
    EXPECT_EQ(first.response->message, std::optional<std::string>("OK"));
    EXPECT_EQ(second.response->id, std::optional<std::uint64_t>(1));
    EXPECT_FALSE(first.request);
  });
  // A dropped responder costs a log line and nothing more; the task goes on, as the answer to 1
  // shows.
  EXPECT_TRUE(logged.contains("could not generate response to a Signal request; responder was canceled. continuing."));
}

TEST_F(SocketTask, ConsumerGoneEndsTheTaskAtTheNextPushedRequest) {
  platform::log::LogCapture logged;
  run([&]() -> Task<void> {
    auto opening = open();
    auto [socket, peer] = co_await std::move(opening);
    { auto incoming = socket.take_incoming_requests(); }
    auto pushing = peer->push(9, "PUT", "/api/v1/message");
    co_await std::move(pushing);
    // The peer neither closes nor drops the connection, so it is the task that ends it, after
    // failing to hand over the pushed request.
    co_await wait_until([&] { return websocket_is_closed(socket); });
  });
  EXPECT_TRUE(logged.contains("SignalWebSocket: Websocket closing: request handler failed"));
}

TEST_F(SocketTask, TextPingAndPongAreLoggedAndNothingElse) {
  platform::log::LogCapture logged;
  run([&]() -> Task<void> {
    auto opening = open();
    auto [socket, peer] = co_await std::move(opening);
    auto executor = co_await boost::asio::this_coro::executor;
    // The false makes this a text frame; the task accepts protobuf messages in binary frames.
    auto text = peer->send_bytes({'h', 'i'}, false);
    co_await std::move(text);
    auto ping = peer->ping();
    co_await std::move(ping);
    auto pong = peer->pong();
    co_await std::move(pong);
    // Still serving: a request goes out and its response comes back.
    auto call = rt::spawn(executor, http_request(socket, "GET", "/after").send());
    auto r = peer->read_message();
    auto m = co_await std::move(r);
    auto a = peer->respond(m.request->id, 200);
    co_await std::move(a);
    auto j = call.join();
    auto reply = co_await std::move(j);
    EXPECT_TRUE(*reply);
  });
  EXPECT_TRUE(logged.contains("received text (unsupported, skipping)"));
  EXPECT_TRUE(logged.contains("received pong"));
  EXPECT_FALSE(logged.contains("SignalWebSocket"));
}

// How the task ends on what the peer does, and what it logs.
TEST_F(SocketTask, EndsOnTheServicesCloseEndOfStreamAndBadFrames) {
  // Sets the type and the two contents independently, so a frame can contradict itself: frame(1,
  // false, true) claims to be a request but carries a response.
  auto frame = [](std::optional<std::int32_t> type, bool request, bool response) {
    proto::WebSocketMessage m;
    m.type = type;
    if (request) m.request = proto::WebSocketRequestMessage{};
    if (response) m.response = proto::WebSocketResponseMessage{};
    return platform::proto::encode(m);
  };
  struct Case {
    std::string name;
    // The coroutine may use the lambda's captures while it runs. The cases outlive each run, so
    // the stored function stays valid until the task has been awaited.
    std::function<Task<void>(LocalPeer&)> act;
    std::string error;  // empty: ends without an ERROR line
  };
  const std::vector<Case> cases = {
      {"close frame", [](LocalPeer& p) { return p.close(4000, "bye"); }, ""},
      {"dropped connection",
       [](LocalPeer& p) -> Task<void> {
         // Dropping is a plain call, so the lambda adds co_return to become a coroutine like the
         // others.
         p.drop();
         co_return;
       },
       "SignalWebSocket: Websocket closing: end of web request stream; socket closing"},
      {"not protobuf",
       [](LocalPeer& p) {
         return p.send_bytes({0xff, 0xff, 0xff});
       },
       "SignalWebSocket: Error decoding protobuf frame: failed to decode Protobuf message"},
      {"no fields", [&](LocalPeer& p) { return p.send_bytes(frame(std::nullopt, false, false)); },
       "SignalWebSocket: Invalid frame: unknown frame type"},
      {"type 7", [&](LocalPeer& p) { return p.send_bytes(frame(7, true, false)); },
       "SignalWebSocket: Invalid frame: unknown frame type"},
      {"request without request", [&](LocalPeer& p) { return p.send_bytes(frame(1, false, true)); },
       "SignalWebSocket: Invalid frame: type was request, but does not contain request"},
      {"response without response", [&](LocalPeer& p) { return p.send_bytes(frame(2, true, false)); },
       "SignalWebSocket: Invalid frame: type was response, but does not contain response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::LogCapture logged;
    run([&]() -> Task<void> {
      auto opening = open();
      auto [socket, peer] = co_await std::move(opening);
      auto executor = co_await boost::asio::this_coro::executor;
      // A request left pending in each case, so that each way of ending also has to release a
      // caller that is waiting.
      auto call = rt::spawn(executor, http_request(socket, "GET", "/pending").send());
      // Reading the request first makes sure it has been sent before the peer acts. Otherwise the
      // caller could fail with the error for sending instead of the one for waiting.
      auto r = peer->read_message();
      (void)co_await std::move(r);
      auto acting = c.act(*peer);
      co_await std::move(acting);
      auto j = call.join();
      auto reply = co_await std::move(j);
      EXPECT_EQ(reason_of(*reply), "Websocket closing: WebSocket closing while waiting for a response");
      co_await wait_until([&] { return websocket_is_closed(socket); });
    });
    // A close frame is an orderly end and leaves its code and reason in the log. A connection that
    // ends without one is an error, even though the waiting caller sees the same text in both
    // cases.
    if (c.error.empty()) {
      EXPECT_FALSE(logged.contains("SignalWebSocket"));
      EXPECT_TRUE(logged.contains("websocket closed code=4000 reason=\"bye\""));
    } else {
      EXPECT_TRUE(logged.contains(c.error));
    }
  }
}

TEST_F(SocketTask, AMessageOverTheLimitEndsTheSocket) {
  platform::log::LogCapture logged;
  run([&]() -> Task<void> {
    // The body pushed below has 2000 bytes, so the message exceeds 1024 whatever its other fields
    // add.
    auto opening = open(1024);
    auto [socket, peer] = co_await std::move(opening);
    auto pushing = peer->push(1, "PUT", "/api/v1/message", std::vector<std::uint8_t>(2000, 7));
    co_await std::move(pushing);
    co_await wait_until([&] { return websocket_is_closed(socket); });
    // The receiver can still be taken after the socket has closed. It yields nothing, so the
    // oversized request was not delivered and the channel has ended instead of leaving the
    // consumer waiting.
    auto incoming = socket.take_incoming_requests();
    auto receiving = incoming->recv();
    auto item = co_await std::move(receiving);
    EXPECT_FALSE(item.has_value());
  });
  EXPECT_TRUE(logged.contains("SignalWebSocket: Websocket error: websocket protocol error: "));
}

TEST_F(SocketTask, LastHandleGoneEndsTheTaskWithoutACloseFrame) {
  platform::log::LogCapture logged;
  run([&]() -> Task<void> {
    auto opening = open();
    auto [socket, peer] = co_await std::move(opening);
    { auto gone = std::move(socket); }
    auto r = peer->read();
    PeerRead ended = co_await std::move(r);
    // Closed would mean that a close frame had arrived, as in the keep-alive test. Error shows
    // that the connection ended without one.
    EXPECT_EQ(ended.kind, PeerRead::Kind::Error);
  });
  EXPECT_TRUE(logged.contains("end of application request stream; websocket closing"));
  // Letting go of the last handle is a normal end for the task, so no error line may appear.
  EXPECT_FALSE(logged.contains("SignalWebSocket"));
}

TEST_F(SocketTask, ResponsesForNobodyAreLoggedOrDropped) {
  platform::log::LogCapture logged;
  run([&]() -> Task<void> {
    auto opening = open();
    auto [socket, peer] = co_await std::move(opening);
    auto executor = co_await boost::asio::this_coro::executor;
    auto a = peer->respond(std::nullopt, 200);
    co_await std::move(a);
    // No request with this id was sent, so there is no caller to find.
    auto b = peer->respond(12345, 200);
    co_await std::move(b);
    // A caller that gave up before its response came.
    auto call = rt::spawn(executor, http_request(socket, "GET", "/slow").send());
    auto r = peer->read_message();
    auto m = co_await std::move(r);
    // Aborted after the peer has read the request, so the task already holds it as outstanding.
    // The join below makes sure the caller is gone before the response is sent.
    call.abort();
    auto j = call.join();
    (void)co_await std::move(j);
    auto c = peer->respond(m.request->id, 200);
    co_await std::move(c);
    // No caller is left to wait for, so the log line is the sign that the response was handled. It
    // was sent last, so the two before it have been handled as well.
    co_await wait_until([&] { return logged.contains("Could not deliver response for id"); });
  });
  EXPECT_TRUE(logged.contains("response for non existing request"));
  EXPECT_FALSE(logged.contains("SignalWebSocket"));
}

TEST_F(SocketTask, CredentialsAndAccessKeysInHeadersNeverReachTheLog) {
  platform::log::LogCapture logged;
  run([&]() -> Task<void> {
    auto opening = open();
    auto [socket, peer] = co_await std::move(opening);
    auto executor = co_await boost::asio::this_coro::executor;
    auto call = rt::spawn(executor, http_request(socket, "PUT", "/v1/messages/x")
                                        .header("Unidentified-Access-Key", "c2EagyO6ZUrhjF==")
                                        .header("Authorization", "Basic dXNlcjpodW50ZXIy")
                                        .header("X-Plain", "visible")
                                        .send());
    auto r = peer->read_message();
    auto m = co_await std::move(r);
    // All three headers reach the peer; the redaction applies to the log and must not change what
    // is sent.
    EXPECT_EQ(m.request->headers.size(), 3u);
    auto a = peer->respond(m.request->id, 200);
    co_await std::move(a);
    auto j = call.join();
    (void)co_await std::move(j);
  });
  EXPECT_TRUE(logged.contains("sending WebSocketRequestMessage"));
  // An ordinary header has to appear with its value. Without this check, a log that left out
  // headers altogether would satisfy the two absence checks below.
  EXPECT_TRUE(logged.contains("X-Plain:visible"));
  EXPECT_TRUE(logged.contains("Unidentified-Access-Key:[redacted]"));
  // Searched without the trailing padding, so the value is also found if it was logged without it.
  EXPECT_FALSE(logged.contains("c2VjcmV0LWtleQ"));
  EXPECT_FALSE(logged.contains("dXNlcjpodW50ZXIy"));
}

}  // namespace
}  // namespace brenik
