// The message pipe: what each pushed request gives, when it is answered, and how the pipe ends.

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/log/capture.hpp"
#include "platform/runtime/spawn.hpp"
#include "service/websocket/message_pipe.hpp"
#include "service/websocket/request.hpp"
#include "service/websocket/tests/local_peer.hpp"

namespace brenik {
namespace {

namespace rt = platform::runtime;
using platform::runtime::Task;
using testing::connect_local;
using testing::LocalPeer;
using PipeResult = std::optional<std::expected<MessagePipeItem, ServiceError>>;

// A responder whose answers land in a channel the test reads.
struct Answers {
  // Declared before the channel, which takes its executor, so it is also destroyed after it. Tests
  // that use Answers never run it: next() polls the channel directly.
  boost::asio::io_context io;
  std::pair<rt::UnboundedSender<WebSocketAnswer>, rt::Receiver<WebSocketAnswer>> channel =
      rt::unbounded_channel<WebSocketAnswer>(io.get_executor());
  // The responder is made from the same sender that the fixture keeps, so the channel stays open
  // after the responder is gone.
  Responder responder() { return Responder(channel.first); }
  // What the task would have seen: an answer, a dropped responder, or nothing yet.
  std::optional<WebSocketAnswer> next() {
    // Does not wait. The outer optional says whether something arrived; the inner value then holds
    // either an answer or the mark of a dropped responder.
    auto got = channel.second.try_recv();
    if (!got) return std::nullopt;
    return std::move(*got);
  }
};

// The fixed id 5 is what the tests look for in the answers, to show that each goes back under the
// id of its request.
WebSocketRequest pushed(std::string verb, std::string path, std::optional<std::vector<std::uint8_t>> body) {
  WebSocketRequest request;
  request.id = 5;
  request.verb = std::move(verb);
  request.path = std::move(path);
  request.body = std::move(body);
  return request;
}

// A small envelope with a known guid and content, so that a test can tell that it was decoded and
// not just passed along.
std::vector<std::uint8_t> envelope_bytes() {
  proto::Envelope envelope;
  envelope.type = proto::Envelope::Type::UnidentifiedSender;
  envelope.server_timestamp = 1700000000000;
  envelope.content = std::vector<std::uint8_t>{1, 2, 3};
  envelope.server_guid = "guid";
  return platform::proto::encode(envelope);
}

TEST(MessagePipeProcess, AnEnvelopeIsAnsweredOnlyWhenAcknowledged) {
  Answers answers;
  auto item = message_pipe_process_request(pushed("PUT", "/api/v1/message", envelope_bytes()), answers.responder());
  ASSERT_TRUE(item && *item);
  // The first star opens the optional (is there an item), the second the expected (is it not an
  // error); the variant inside names the kind of item.
  auto* envelope = std::get_if<MessagePipeEnvelope>(&**item);
  ASSERT_NE(envelope, nullptr);
  EXPECT_EQ(envelope->envelope.server_guid, std::optional<std::string>("guid"));
  EXPECT_EQ(envelope->envelope.content, std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(answers.next().has_value());  // nothing sent while the consumer works

  // The answer is in the channel as soon as this returns, so it can be read without running the
  // io_context.
  ASSERT_TRUE(envelope->ack.acknowledge().has_value());
  auto answer = answers.next();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((**answer).id, std::optional<std::uint64_t>(5));
  EXPECT_EQ((**answer).status, std::optional<std::uint32_t>(200));
  EXPECT_EQ((**answer).message, std::optional<std::string>("OK"));
  // A second acknowledgement has nothing left to send.
  EXPECT_FALSE(envelope->ack.acknowledge().has_value());
}

TEST(MessagePipeProcess, AConsumerThatFailsLeavesTheEnvelopeUnacknowledged) {
  Answers answers;
  {
    auto item = message_pipe_process_request(pushed("PUT", "/api/v1/message", envelope_bytes()), answers.responder());
    ASSERT_TRUE(item && *item);
  }  // dropped without acknowledge(), as a consumer that failed does
  // The end of the scope destroyed the envelope and the unused ack within it. That alone reports
  // to the channel, so the outer optional is filled while the inner value is missing.
  auto answer = answers.next();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->has_value());  // the task hears of a dropped responder and sends nothing
}

// Each row gives one request and checks two things: the item the pipe yields, and what reaches the
// answers channel. Errors yield an item but no response, while requests the pipe does not handle
// yield no item and are answered 400.
TEST(MessagePipeProcess, WhatEachRequestGives) {
  struct Case {
    std::string name;
    WebSocketRequest request;
    std::string error;                      // error item text, empty for none
    bool queue_empty = false;               // QueueEmpty item
    bool envelope = false;                  // Envelope item
    std::optional<std::uint32_t> answered;  // status answered at once; none: not answered
  };
  // 0x40 is 8 shifted left by 3 with wire type 0, a varint. The content field holds bytes and
  // needs wire type 2, which would make the tag 0x42, so decoding must fail.
  std::vector<std::uint8_t> wrong_wire_type = {0x40, 0x01};  // field 8 as a varint
  const std::vector<Case> cases = {
      {"empty body", pushed("PUT", "/api/v1/message", std::vector<std::uint8_t>{}), "", false, true, std::nullopt},
      {"unknown fields only", pushed("PUT", "/api/v1/message", std::vector<std::uint8_t>{0x10, 0x01, 0xb8, 0x01, 0x01}),
       "", false, true, std::nullopt},
      {"no body", pushed("PUT", "/api/v1/message", std::nullopt), "Invalid frame: request without body.", false, false,
       std::nullopt},
      {"not an envelope", pushed("PUT", "/api/v1/message", wrong_wire_type),
       "Error decoding protobuf frame: failed to decode Protobuf message: Envelope.content: ", false, false,
       std::nullopt},
      {"queue empty with a body", pushed("PUT", "/api/v1/queue/empty", std::vector<std::uint8_t>{9}), "", true, false,
       200},
      {"GET message", pushed("GET", "/api/v1/message", envelope_bytes()), "", false, false, 400},
      {"other path", pushed("PUT", "/v1/address", std::nullopt), "", false, false, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers;
    auto item = message_pipe_process_request(c.request, answers.responder());
    if (!c.error.empty()) {
      ASSERT_TRUE(item && !*item);
      EXPECT_TRUE((*item).error().text().starts_with(c.error)) << (*item).error().text();
    } else if (c.queue_empty) {
      ASSERT_TRUE(item && *item);
      EXPECT_TRUE(std::holds_alternative<MessagePipeQueueEmpty>(**item));
    } else if (c.envelope) {
      ASSERT_TRUE(item && *item);
      auto* e = std::get_if<MessagePipeEnvelope>(&**item);
      ASSERT_NE(e, nullptr);
      // An empty body and one with only unknown fields both decode to an envelope with no field
      // set.
      EXPECT_EQ(e->envelope, proto::Envelope{});
      // Acknowledged here so that the check below finds a 200; for the other rows the test itself
      // sends nothing.
      EXPECT_TRUE(e->ack.acknowledge().has_value());
    } else {
      EXPECT_FALSE(item.has_value());
    }
    auto answer = answers.next();
    if (c.envelope) {
      ASSERT_TRUE(answer && *answer);
      EXPECT_EQ((**answer).status, std::optional<std::uint32_t>(200));
    } else if (c.answered) {
      ASSERT_TRUE(answer && *answer);
      // These answers were sent while the request was processed, without any step by the consumer.
      EXPECT_EQ((**answer).status, c.answered);
      EXPECT_EQ((**answer).id, std::optional<std::uint64_t>(5));
    } else {
      // For the error rows something did arrive, but it is the dropped responder, so the task
      // would write nothing.
      ASSERT_TRUE(answer.has_value());
      EXPECT_FALSE(answer->has_value());
    }
  }
}

// The receiver is destroyed between taking the envelope and acknowledging it, as happens when the
// task ends while a consumer still works. acknowledge() must then return an error.
TEST(MessagePipeProcess, AnAnswerThatCannotBeDeliveredIsAnErrorItem) {
  Answers answers;
  auto item = message_pipe_process_request(pushed("PUT", "/api/v1/message", envelope_bytes()), answers.responder());
  { auto gone = std::move(answers.channel.second); }
  ASSERT_TRUE(item && *item);
  // Moves the ack out of the item, so it is used apart from the envelope it came with.
  auto ack = std::get<MessagePipeEnvelope>(std::move(**item)).ack;
  auto acked = ack.acknowledge();
  ASSERT_FALSE(acked.has_value());
  EXPECT_EQ(acked.error().text(), "Websocket closing: could not respond to message pipe request");
}

class MessagePipeOverSocket : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  // No test here moves this clock forward, so no keep-alive falls due and the peer reads only
  // answers.
  rt::ManualClock clock;

  template <class F>
  void run(F body) {
    // A coroutine lambda finds its captures through the closure object, so that object has to live
    // until the coroutine has finished.
    auto result = rt::block_on(io, rt::detail::call_keeping(std::move(body)));
    ASSERT_TRUE(result.has_value()) << result.error().text();
  }
};

// Runs the pipe over a real connection task and a loopback peer: four pushed requests, a second
// pipe that is refused, acknowledgements in reverse order, and then a connection that breaks with
// a request still unread by the pipe.
TEST_F(MessagePipeOverSocket, EnvelopesInOrderAckedAfterProcessingAndTheEndOfTheSocketEndsThePipe) {
  platform::log::LogCapture logged;
  run([&]() -> Task<void> {
    auto connecting = connect_local();
    auto connected = co_await std::move(connecting);
    auto executor = co_await boost::asio::this_coro::executor;
    WebSocketTaskOptions options;
    options.clock = &clock;
    auto socket =
        start_socket_task(executor, std::move(connected.transport), "/v1/keepalive", ServiceClient{}, options);
    auto& peer = *connected.peer;
    MessagePipe pipe(socket);

    // A second pipe on the same socket finds the requests taken.
    for (std::uint64_t id : {10, 11, 12, 13}) {
      // All four are sent before the pipe reads anything, so they queue up in order behind the
      // first next().
      auto pushing = id == 13 ? peer.push(id, "PUT", "/api/v1/queue/empty")
                              : peer.push(id, "PUT", "/api/v1/message", envelope_bytes());
      co_await std::move(pushing);
    }
    auto n1 = pipe.next();
    PipeResult first = co_await std::move(n1);
    MessagePipe second_pipe(socket);
    auto n0 = second_pipe.next();
    PipeResult refused = co_await std::move(n0);
    EXPECT_TRUE(refused && !*refused && (*refused).error().text().ends_with("web socket request handler not in use"));

    // The first envelope's consumer fails: no answer. The second is acknowledged.
    EXPECT_TRUE(first && *first && std::holds_alternative<MessagePipeEnvelope>(**first));
    // Destroys envelope 10 with its unused ack. The task gets a canceled responder, logs it and
    // sends no response.
    first.reset();
    auto n2 = pipe.next();
    PipeResult second = co_await std::move(n2);
    auto n3 = pipe.next();
    PipeResult third = co_await std::move(n3);
    // 12 is acknowledged before 11 although it arrived later, so the order on the wire shows that
    // answers follow the acknowledgements, not the pushes.
    EXPECT_TRUE(std::get<MessagePipeEnvelope>(std::move(**third)).ack.acknowledge().has_value());
    EXPECT_TRUE(std::get<MessagePipeEnvelope>(std::move(**second)).ack.acknowledge().has_value());
    // Taking this item is what answers request 13, so its response follows those for 12 and 11.
    auto n4 = pipe.next();
    PipeResult empty = co_await std::move(n4);
    EXPECT_TRUE(empty && *empty && std::holds_alternative<MessagePipeQueueEmpty>(**empty));

    // On the wire: 12 (acknowledged first), then 11, then the queue-empty answer; never 10.
    std::vector<std::uint64_t> answered;
    for (int i = 0; i < 3; ++i) {
      auto r = peer.read_message();
      auto m = co_await std::move(r);
      EXPECT_EQ(m.response ? m.response->status : std::nullopt, std::optional<std::uint32_t>(200));
      // A missing response or id is recorded as 0, which makes the comparison below fail instead
      // of the access.
      answered.push_back(m.response ? m.response->id.value_or(0) : 0);
    }
    EXPECT_EQ(answered, (std::vector<std::uint64_t>{12, 11, 13}));

    // The socket ends with a request still queued: it is read, but its answer can no longer go
    // out, so it comes as an error item; then the pipe ends.
    auto pushing = peer.push(15, "PUT", "/api/v1/message", envelope_bytes());
    co_await std::move(pushing);
    peer.drop();
    // Each post gives the connection task, which shares this executor, a turn to notice the broken
    // connection. The limit makes a task that never ends a failed check, not a hanging test.
    for (int i = 0; i < 200000 && !websocket_is_closed(socket); ++i)
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
    EXPECT_TRUE(websocket_is_closed(socket));
    auto n5 = pipe.next();
    PipeResult last = co_await std::move(n5);
    EXPECT_TRUE(last && !*last &&
                (*last).error().text() == "Websocket closing: could not respond to message pipe request");
    auto n6 = pipe.next();
    PipeResult end = co_await std::move(n6);
    EXPECT_FALSE(end.has_value());
    // Asks once more after the end, to show that the pipe stays ended.
    auto n7 = pipe.next();
    PipeResult after = co_await std::move(n7);
    EXPECT_FALSE(after.has_value());
    // The requests went back into the handle.
    EXPECT_FALSE(websocket_incoming_taken(socket));
  });
  // This line comes from the task, for the unacknowledged envelope 10.
  EXPECT_TRUE(logged.contains("could not generate response to a Signal request; responder was canceled."));
  EXPECT_TRUE(logged.contains("sink was closed: Ok(())"));
}

}  // namespace
}  // namespace brenik
