// The start-up catch-up over the in-memory history store.

#include "main/loop/catch_up.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/memstore/mem_dispatch.hpp"
#include "core/store/task.hpp"
#include "platform/log/capture.hpp"
#include "platform/test_support/run.hpp"

namespace ovla::loop {
namespace {

const core::ServiceId own = core::ServiceId::aci(core::Uuid{0x10, 1});
const core::ServiceId alice = core::ServiceId::aci(core::Uuid{0x20, 2});
const core::ConversationId with_alice = core::ConversationId::direct(alice);

core::BackendEvent text(std::uint64_t sent_at) {
  core::MessageRecord message;
  message.conversation = with_alice;
  message.sender = alice;
  message.sent_at = sent_at;
  message.body = "hello";
  return core::BackendEvent{core::BackendEvent::Message{message}};
}

// An event the store refuses (here a time it can't hold) is skipped and logged; the events around
// it are written and the catch-up succeeds, so the program still starts.
TEST(CatchUp, AnEventTheStoreRefusesIsSkipped) {
  boost::asio::io_context io;
  auto spawned = core::store_spawn(io.get_executor(), core::mem_store_backend());
  core::Store store = std::move(spawned.store);
  ASSERT_TRUE(platform::test_support::run(io, store.claim_profile(core::StoreProfile::Signal)));

  platform::log::LogCapture logged;
  std::vector<core::BackendEvent> kept{text(1000), text(std::uint64_t{1} << 63), text(2000)};
  auto applied = platform::test_support::run(io, catch_up_apply(store, std::move(kept)));
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(*applied, 2u);
  EXPECT_TRUE(logged.contains("WARN ovla::app: skipped a kept event the history store refused"));
  auto messages = platform::test_support::run(io, store.messages_before(with_alice, 10, std::nullopt));
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->size(), 2u);
}

}  // namespace
}  // namespace ovla::loop
