// The start-up catch-up over the in-memory history store.

#include "main/loop/catch_up.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/memstore/mem_dispatch.hpp"
#include "core/store/open.hpp"
#include "core/store/task.hpp"
#include "platform/log/capture.hpp"
#include "platform/sqlite/tests/full_disk.hpp"
#include "platform/test_support/run.hpp"
#include "platform/test_support/temp_dir.hpp"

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
  EXPECT_EQ(applied->applied, 2u);
  EXPECT_TRUE(applied->held.empty());
  EXPECT_TRUE(logged.contains("WARN ovla::app: skipped a kept event the history store refused"));
  auto messages = platform::test_support::run(io, store.messages_before(with_alice, 10, std::nullopt));
  ASSERT_TRUE(messages);
  EXPECT_EQ(messages->size(), 2u);
}

// A history store on a full disk takes nothing of the catch-up: the start goes on, and every event
// is held, in order, for the run to write once the store has room.
TEST(CatchUp, AFullStoreHoldsEverythingForTheRun) {
  platform::sqlite::testing::full_disk_install();
  platform::test_support::TempDir dir;
  const auto path = dir.path() / "ovla.db";
  boost::asio::io_context io;
  auto opened = platform::test_support::run(io, core::store_open(path, core::StoreProfile::Signal));
  ASSERT_TRUE(opened) << opened.error().text();
  core::Store store = std::move(*opened);

  const std::vector<core::BackendEvent> kept{
      core::BackendEvent{core::BackendEvent::Contact{core::ContactRecord{alice, "Alice", std::nullopt, std::nullopt}}},
      text(1000),
      core::BackendEvent{core::BackendEvent::RemoteDelete{.conversation = with_alice, .target = {1000, alice}}}};
  platform::sqlite::testing::full_disk_set(path, true);
  platform::log::LogCapture logged;
  auto held = platform::test_support::run(io, catch_up_apply(store, kept));
  platform::sqlite::testing::full_disk_set(path, false);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_EQ(held->applied, 0u);
  EXPECT_EQ(held->held, kept);
  EXPECT_TRUE(logged.contains("the history store could not take what the backend kept"));
  auto none = platform::test_support::run(io, store.messages_before(with_alice, 10, std::nullopt));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto applied = platform::test_support::run(io, catch_up_apply(store, held->held));
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(applied->applied, kept.size());
  auto messages = platform::test_support::run(io, store.messages_before(with_alice, 10, std::nullopt));
  ASSERT_TRUE(messages);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_TRUE((*messages)[0].deleted);
  ASSERT_TRUE(platform::test_support::run(io, store.close()));
}

}  // namespace
}  // namespace ovla::loop
