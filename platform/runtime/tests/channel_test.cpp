/*
 * Checks the bounded and unbounded channels from both ends: waiting for room, order among waiting
 * senders, closing, and what a failed send returns. Small coroutines send or receive on a loop
 * that runs only when a test calls it, so between two runs the state stands still and can be
 * compared exactly. Destroying an end is part of what is tested, which is why several tests keep
 * their ends in optionals.
 */
#include "platform/runtime/channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/runtime/spawn.hpp"
#include "platform/runtime/tests/loop.hpp"

namespace platform::runtime {
namespace {

using test_support::Loop;

// The sender is taken by value, so it lives in the coroutine and is dropped when the sending ends.
// `sent` counts an item only after the channel has accepted it, so an item still waiting for room
// is not included.
Task<void> send_all(Sender<int> tx, std::vector<int> items, int& sent) {
  for (int item : items) {
    if (!co_await tx.send(item)) co_return;
    ++sent;
  }
}

// An empty result from `recv` ends the loop, and `ended` tells that apart from a task still
// waiting. The references must outlive the task.
Task<void> receive_all(Receiver<int>& rx, std::vector<int>& got, bool& ended) {
  while (auto item = co_await rx.recv()) got.push_back(*item);
  ended = true;
}

TEST(Channel, BoundedSenderWaitsWhileFull) {
  Loop loop;
  auto [tx, rx] = bounded_channel<int>(loop.executor(), 2);
  int sent = 0;
  spawn(loop.executor(), send_all(std::move(tx), {1, 2, 3, 4, 5}, sent));
  loop.run();
  EXPECT_EQ(sent, 2);  // the third send waits for room
  EXPECT_EQ(rx.size(), 2u);

  // Taking 1 frees one place: on the next run 3 goes in, `sent` becomes 3 and the send of 4 waits,
  // so the size is 2 again.
  EXPECT_EQ(rx.try_recv().value(), 1);
  loop.run();
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(rx.size(), 2u);

  std::vector<int> got;
  bool ended = false;
  spawn(loop.executor(), receive_all(rx, got, ended));
  loop.run();
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5}));
  EXPECT_TRUE(ended);  // the producer's sender was dropped when it finished
}

TEST(Channel, WaitingSendersAreServedInOrderAndACancelledOneGivesUpItsPlace) {
  Loop loop;
  auto [tx, rx] = bounded_channel<int>(loop.executor(), 1);
  // Fills the only place, so that a, b and c all have to wait, in the order they were spawned.
  ASSERT_TRUE(tx.try_send(0));
  int sent_a = 0, sent_b = 0, sent_c = 0;
  auto a = spawn(loop.executor(), send_all(tx, {1}, sent_a));
  auto b = spawn(loop.executor(), send_all(tx, {2}, sent_b));
  auto c = spawn(loop.executor(), send_all(tx, {3}, sent_c));
  loop.run();
  b.abort();
  loop.run();
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    got.push_back(rx.try_recv().value());
    // Each receive frees one place, and this turn lets the next waiting sender fill it: after 0
    // comes 1, then 3, as b has left the queue. If b still held its place, a later `try_recv`
    // would find nothing and `value()` would throw.
    loop.run();
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(sent_b, 0);
}

TEST(Channel, TrySendAndTryRecvReportTheirErrorKinds) {
  Loop loop;
  auto [tx, rx] = bounded_channel<std::string>(loop.executor(), 1);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  ASSERT_TRUE(tx.try_send("a"));
  auto full = tx.try_send("b");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendErrorKind::full);
  EXPECT_EQ(full.error().value, "b");
  // Closing refuses "c" but keeps "a" readable; `closed` is reported to the receiver only once the
  // buffer is empty.
  tx.close();
  auto closed = tx.try_send("c");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, TrySendErrorKind::closed);
  EXPECT_EQ(closed.error().value, "c");
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);

  EXPECT_EQ(to_text(TrySendErrorKind::full), "channel full");
  EXPECT_EQ(to_text(TrySendErrorKind::closed), "channel closed");
  EXPECT_EQ(to_text(TryRecvError::empty), "channel empty");
  EXPECT_EQ(to_text(TryRecvError::closed), "channel closed");
  EXPECT_EQ(send_error_text(), "channel closed");
}

// However the channel closes, the receiver gets everything buffered first, and then the end.
TEST(Channel, ReceiverDrainsBufferedItemsAfterClose) {
  enum class Closer { last_sender_dropped, sender_close, receiver_close };
  for (bool bounded : {true, false}) {
    for (Closer closer : {Closer::last_sender_dropped, Closer::sender_close, Closer::receiver_close}) {
      SCOPED_TRACE(::testing::Message() << "bounded=" << bounded << " closer=" << static_cast<int>(closer));
      Loop loop;
      // Optionals let one body serve both kinds of channel, and let the last sender be destroyed
      // at a chosen moment.
      std::optional<Sender<int>> btx;
      std::optional<UnboundedSender<int>> utx;
      std::optional<Receiver<int>> rx;
      if (bounded) {
        auto [t, r] = bounded_channel<int>(loop.executor(), 8);
        btx.emplace(std::move(t));
        rx.emplace(std::move(r));
      } else {
        auto [t, r] = unbounded_channel<int>(loop.executor());
        utx.emplace(std::move(t));
        rx.emplace(std::move(r));
      }
      auto send = [&](int v) { return bounded ? btx->try_send(v).has_value() : utx->send(v).has_value(); };
      std::vector<int> got;
      bool ended = false;
      spawn(loop.executor(), receive_all(*rx, got, ended));
      loop.run();
      // The loop is not run between these sends and the close, so the receiving task gets no turn
      // until the channel is already closed.
      ASSERT_TRUE(send(1));
      ASSERT_TRUE(send(2));
      ASSERT_TRUE(send(3));
      switch (closer) {
        case Closer::last_sender_dropped:
          // Only one of the two holds a sender; resetting the empty one does nothing.
          btx.reset();
          utx.reset();
          break;
        case Closer::sender_close:
          bounded ? btx->close() : utx->close();
          EXPECT_FALSE(send(4));
          break;
        case Closer::receiver_close:
          rx->close();
          EXPECT_FALSE(send(4));
          break;
      }
      loop.run();
      EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
      EXPECT_TRUE(ended);
    }
  }
}

TEST(Channel, ChannelStaysOpenWhileAnySenderCopyLives) {
  Loop loop;
  auto [tx, rx] = unbounded_channel<int>(loop.executor());
  // The copy alone must keep the channel open once the original is gone: an empty channel reports
  // `empty` while it lives and `closed` after its reset.
  auto copy = std::make_optional(tx);
  { auto gone = std::move(tx); }
  ASSERT_TRUE(copy->send(7));
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  copy.reset();
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
}

TEST(Channel, DroppedReceiverFailsSendsAndHandsItemsBack) {
  Loop loop;
  auto [tx, rx_holder] = bounded_channel<std::string>(loop.executor(), 1);
  auto [utx, urx_holder] = unbounded_channel<std::string>(loop.executor());
  // Moved into optionals so that the receivers can be destroyed in the middle of the test.
  auto rx = std::make_optional(std::move(rx_holder));
  auto urx = std::make_optional(std::move(urx_holder));
  ASSERT_TRUE(tx.try_send("buffered"));

  // A sender waiting for room when the receiver goes away gets its item back.
  std::optional<std::expected<void, SendError<std::string>>> waiting_result;
  // The lambda captures nothing and gets the sender and the result as parameters, which the
  // coroutine keeps; captures would die with the temporary lambda.
  spawn(loop.executor(),
        [](Sender<std::string> s, auto& out) -> Task<void> { out = co_await s.send("waiting"); }(tx, waiting_result));
  loop.run();
  EXPECT_FALSE(waiting_result.has_value());

  rx.reset();
  urx.reset();
  // The waiting sender learns of the dropped receiver only when its task gets a turn.
  loop.run();
  ASSERT_TRUE(waiting_result.has_value());
  ASSERT_FALSE(*waiting_result);
  EXPECT_EQ(waiting_result->error().value, "waiting");
  EXPECT_TRUE(tx.is_closed());

  auto later = block_on(loop.context, tx.send("later"));
  ASSERT_TRUE(later.has_value());
  ASSERT_FALSE(*later);
  EXPECT_EQ(later->error().value, "later");
  auto unbounded = utx.send("u");
  ASSERT_FALSE(unbounded);
  EXPECT_EQ(unbounded.error().value, "u");
}

}  // namespace
}  // namespace platform::runtime
