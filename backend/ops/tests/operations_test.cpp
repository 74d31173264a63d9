// The sending operations over a recording send road.

#include "backend/ops/operations.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>

#include "backend/convert/tests/test_ids.hpp"

namespace ovla::backend {
namespace {

namespace pb = brenik::proto;
using namespace testing;
using F = core::BackendFailure;

// Runs one awaitable to its end on a private io_context and returns its value. The task has to
// finish by itself, since the result is read without a check; the optional spares T a default
// constructor.
template <typename T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> result;
  // A named local, because the coroutine reaches its captures through this closure, which
  // therefore has to live until io.run() returns.
  auto body = [&result, &task]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); };
  // An exception rethrown in this handler leaves through io.run() and so fails the calling test.
  boost::asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*result);
}

struct Sent {
  core::ConversationId conversation;
  OutgoingContent content;
  std::uint64_t timestamp;
};

// Records every send; the sends whose index is in `failures` fail with the given failure.
struct Road {
  std::vector<Sent> sent;
  // Keyed by position in `sent`, counted from 0 over all sends of this road.
  std::map<std::size_t, F> failures;

  // Takes the road as a parameter, so the coroutine's frame holds the pointer itself and doesn't
  // depend on the lambda in send() staying alive.
  static boost::asio::awaitable<core::BackendResult<void>> record(Road* road, core::ConversationId conversation,
                                                                  OutgoingContent content, std::uint64_t timestamp) {
    // Taken before the push, so the first send has index 0. A send that is to fail is recorded
    // too, which lets tests count attempts.
    const std::size_t index = road->sent.size();
    road->sent.push_back({std::move(conversation), std::move(content), timestamp});
    if (auto failure = road->failures.find(index); failure != road->failures.end()) {
      co_return std::unexpected(failure->second);
    }
    co_return core::BackendResult<void>{};
  }
  // The returned function points at this Road, which has to stay in place until the operation has
  // finished.
  SendContent send() {
    return [this](core::ConversationId conversation, OutgoingContent content, std::uint64_t timestamp) {
      return record(this, std::move(conversation), std::move(content), timestamp);
    };
  }
};

// Gives start, then start + 1 and so on. The count is shared through a pointer because a WallClock
// is copied and passed by value; a count of its own in each copy would start over.
WallClock ticking(std::uint64_t start) {
  auto now = std::make_shared<std::uint64_t>(start);
  return [now] { return (*now)++; };
}

core::GroupId group_a() {
  core::GroupId id{};
  id.fill(0xa1);
  return id;
}

TEST(SendThrough, Typing) {
  Road road;
  const auto group = core::ConversationId::group(group_a());
  // The clock moves on with each reading, so finding 60 both in the content and on the send shows
  // that it was read once for the two.
  ASSERT_TRUE(run(send_typing_through(road.send(), ticking(60), group, core::TypingAction::Stopped)));
  ASSERT_EQ(road.sent.size(), 1u);

  const auto& typing = std::get<pb::TypingMessage>(road.sent[0].content);
  EXPECT_EQ(road.sent[0].conversation, group);
  EXPECT_EQ(road.sent[0].timestamp, 60u);
  EXPECT_EQ(typing.timestamp, 60u);
  EXPECT_EQ(typing.group_id, std::vector<std::uint8_t>(32, 0xa1));
}

TEST(SendThrough, FailureComesBackUnchanged) {
  Road road;
  road.failures.emplace(0, F{F::Protocol{"brenik sending error: nope"}});
  EXPECT_EQ(
      run(send_typing_through(road.send(), ticking(1), core::ConversationId::direct(kBob), core::TypingAction::Started))
          .error(),
      (F{F::Protocol{"brenik sending error: nope"}}));
}

// Five messages make three sends: Bob's receipt with 1, 3 and 4, Alice's with 2, then the sync
// with those four entries. The account's own message 5 is in none of them.
TEST(SendReadReceiptsThrough, ReceiptsThenSync) {
  Road road;
  const std::vector<core::MessageRef> read{{1, kBob}, {2, kAlice}, {3, kBob}, {4, kBob}, {5, kOwn}};
  ASSERT_TRUE(run(send_read_receipts_through(road.send(), ticking(100), read, kOwn)));
  ASSERT_EQ(road.sent.size(), 3u);
  EXPECT_EQ(road.sent[0].conversation, core::ConversationId::direct(kBob));
  EXPECT_EQ(std::get<pb::ReceiptMessage>(road.sent[0].content).timestamp, (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_EQ(road.sent[0].timestamp, 100u);
  EXPECT_EQ(road.sent[1].conversation, core::ConversationId::direct(kAlice));
  EXPECT_EQ(road.sent[1].timestamp, 101u);  // the clock is read anew for each send
  EXPECT_EQ(road.sent[2].conversation, core::ConversationId::direct(kOwn));
  const auto& sync = std::get<pb::SyncMessage>(road.sent[2].content);
  EXPECT_EQ(sync.read.size(), 4u);
  ASSERT_TRUE(sync.padding);
  EXPECT_GE(sync.padding->size(), 1u);
  EXPECT_LE(sync.padding->size(), 512u);
}

TEST(SendReadReceiptsThrough, EdgeCases) {
  {
    Road road;
    // Neither an empty list nor one of own messages causes a send; the road is shared by both
    // calls and is still empty after them.
    EXPECT_TRUE(run(send_read_receipts_through(road.send(), ticking(1), {}, kOwn)));
    EXPECT_TRUE(run(send_read_receipts_through(road.send(), ticking(1), {{1, kOwn}, {2, kOwn}}, kOwn)));
    EXPECT_TRUE(road.sent.empty());
  }
  {
    Road road;
    EXPECT_TRUE(run(send_read_receipts_through(road.send(), ticking(1), {{1, kAlicePni}}, kOwn)));
    ASSERT_EQ(road.sent.size(), 1u);  // a receipt and no read sync
    EXPECT_TRUE(std::holds_alternative<pb::ReceiptMessage>(road.sent[0].content));
  }
  {
    Road road;
    // Send 0 is Bob's receipt, 1 is Alice's and 2 the sync. Both ends fail with different texts,
    // so the result shows that the earlier failure is kept and not overwritten by the later one.
    road.failures.emplace(0, F{F::Network{"first"}});
    road.failures.emplace(2, F{F::Network{"sync"}});
    auto result = run(send_read_receipts_through(road.send(), ticking(1), {{1, kBob}, {2, kAlice}}, kOwn));
    EXPECT_EQ(road.sent.size(), 3u);  // every send attempted
    EXPECT_EQ(result.error(), (F{F::Network{"first"}}));
  }
  {
    Road road;
    // An hour before the epoch reads as 0, and both the receipt and the sync still go out, under
    // that time.
    const WallClock before_1970 = [] {
      return wall_clock_millis(std::chrono::system_clock::time_point{} - std::chrono::hours(1));
    };
    EXPECT_TRUE(run(send_read_receipts_through(road.send(), before_1970, {{1, kBob}}, kOwn)));
    for (const Sent& sent : road.sent) EXPECT_EQ(sent.timestamp, 0u);
  }
}

// No clock is passed in: 4242 from the message serves as the time of the send and of the content.
// The empty text beside two attachments leaves the body out, and the pointers keep their order.
TEST(SendDataMessageThrough, UnderTheMessagesOwnTime) {
  Road road;
  core::OutgoingMessage message;
  message.sent_at = 4242;
  message.body = "";
  std::vector<pb::AttachmentPointer> pointers(2);
  pointers[0].cdn_number = 2;
  pointers[1].cdn_number = 3;
  ASSERT_TRUE(run(send_data_message_through(road.send(), core::ConversationId::direct(kAlicePni), message, pointers,
                                            std::nullopt)));
  ASSERT_EQ(road.sent.size(), 1u);
  EXPECT_EQ(road.sent[0].timestamp, 4242u);
  EXPECT_EQ(road.sent[0].conversation, core::ConversationId::direct(kAlicePni));
  const auto& data = std::get<pb::DataMessage>(road.sent[0].content);
  EXPECT_EQ(data.timestamp, 4242u);
  EXPECT_EQ(data.body, std::nullopt);
  EXPECT_EQ(data.attachments, pointers);
}

}  // namespace
}  // namespace ovla::backend
