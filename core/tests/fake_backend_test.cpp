/*
 * Runs the scripted backend through its Backend interface in one coroutine, then checks the
 * scripted answer and the calls noted in order.
 */
#include "core/testing/fake_backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace ovla::core::testing {
namespace {

TEST(FakeBackend, AnswersWithTheScriptedResultsAndRecordsCalls) {
  FakeBackend fake;
  fake.send_result = std::unexpected(BackendFailure{BackendFailure::NotAllowed{}});
  auto conv = ConversationId::group(GroupId{});
  Backend& backend = fake;

  // The outer optional tells whether the coroutine got that far: detached drops an exception, so
  // an empty value is the one sign left here.
  std::optional<BackendResult<void>> sent;
  std::optional<BackendResult<AccountIdentity>> account;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        account = co_await backend.account();
        OutgoingMessage message;
        message.sent_at = 5;
        sent = co_await backend.send_message(conv, message);
      },
      boost::asio::detached);
  io.run();

  ASSERT_TRUE(account && account->has_value());
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->error(), BackendFailure{BackendFailure::NotAllowed{}});
  // The account call belongs to no conversation, so its entry holds nullopt, while the send
  // carries conv.
  EXPECT_EQ(fake.calls, (std::vector<FakeBackend::Call>{{"account", std::nullopt}, {"send_message", conv}}));
  ASSERT_EQ(fake.sent_messages.size(), 1u);
  EXPECT_EQ(fake.sent_messages[0].sent_at, 5u);
}

}  // namespace
}  // namespace ovla::core::testing
