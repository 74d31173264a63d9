/*
 * Drives a oneshot channel from both ends: a reply sent, a sender gone without one, a receiver
 * gone before the send, and polling without waiting. Where a test must end one side early, it
 * holds that side in an optional or moves it into a short scope. The receiver that waits does so
 * in a spawned task, which the loop has to run before and after the sender acts.
 */
#include "platform/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/spawn.hpp"
#include "platform/runtime/tests/loop.hpp"

namespace platform::runtime {
namespace {

using test_support::Loop;

Task<void> await_reply(OneshotReceiver<std::string> rx, std::optional<std::expected<std::string, OneshotError>>& out) {
  out = co_await rx.recv();
}

TEST(Oneshot, ReceiverSeesTheValueOrTheSendersEnd) {
  enum class Sender { sends, dropped };
  for (Sender what : {Sender::sends, Sender::dropped}) {
    SCOPED_TRACE(what == Sender::sends ? "sends" : "dropped");
    Loop loop;
    auto [tx_holder, rx] = oneshot<std::string>(loop.executor());
    auto tx = std::make_optional(std::move(tx_holder));
    std::optional<std::expected<std::string, OneshotError>> got;
    // The task writes to got by reference, so it has to finish within this round of the loop.
    spawn(loop.executor(), await_reply(std::move(rx), got));
    loop.run();
    // The first run parks the task in recv, so what follows has to wake a receiver that already
    // waits.
    EXPECT_FALSE(got.has_value());
    if (what == Sender::sends) {
      ASSERT_TRUE(tx->send("pong"));
    } else {
      tx.reset();
    }
    loop.run();
    ASSERT_TRUE(got.has_value());
    if (what == Sender::sends) {
      EXPECT_EQ(*got, "pong");
    } else {
      EXPECT_EQ(*got, std::unexpected(OneshotError::closed));
    }
  }
  EXPECT_EQ(to_text(OneshotError::closed), "reply channel closed");
}

TEST(Oneshot, SenderSeesADroppedReceiverAndGetsTheValueBack) {
  Loop loop;
  auto [tx, rx_holder] = oneshot<std::string>(loop.executor());
  auto rx = std::make_optional(std::move(rx_holder));
  EXPECT_FALSE(tx.is_closed());
  rx.reset();
  EXPECT_TRUE(tx.is_closed());
  // A failed send hands the string back as the error, so the caller does not lose it.
  auto sent = tx.send("lost?");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "lost?");
}

TEST(Oneshot, TryRecvStates) {
  Loop loop;
  auto [tx, rx] = oneshot<int>(loop.executor());
  EXPECT_EQ(rx.try_recv().error(), OneshotTryError::empty);
  ASSERT_TRUE(tx.send(5));
  EXPECT_EQ(rx.try_recv().value(), 5);
  EXPECT_EQ(rx.try_recv().error(), OneshotTryError::closed);  // taken

  // The moved-from tx2 lives on to the end of the test, but must not count as a sender: once gone
  // is destroyed, the channel reads as closed rather than empty.
  auto [tx2, rx2] = oneshot<int>(loop.executor());
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx2.try_recv().error(), OneshotTryError::closed);
  EXPECT_EQ(to_text(OneshotTryError::empty), "reply not ready");
}

}  // namespace
}  // namespace platform::runtime
