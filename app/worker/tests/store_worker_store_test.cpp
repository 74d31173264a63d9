// The worker against the real store handle, over the database and over the in-memory twin.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "app/worker/store_worker.hpp"
#include "core/memstore/mem_dispatch.hpp"
#include "core/store/open.hpp"
#include "core/store/task.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::app {
namespace {

namespace fs = std::filesystem;

const core::ServiceId alice = core::ServiceId::aci(core::Uuid{0x20, 2});
const core::ConversationId with_alice = core::ConversationId::direct(alice);

// Runs the same test body over both backends: true opens a database file, false spawns the store
// over the in-memory backend. Every task, opening and closing included, is driven to its end on
// the one io_context.
class WorkerOverStore : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing X's in place, so it needs a writable buffer that the string
    // owns.
    std::string pattern = (fs::temp_directory_path() / "ovla-worker-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    if (GetParam()) {
      auto opened = block(core::store_open(dir / "ovla.db", core::StoreProfile::Signal));
      ASSERT_TRUE(opened) << opened.error().text();
      store.emplace(std::move(*opened));
    } else {
      auto spawned = core::store_spawn(io.get_executor(), core::mem_store_backend());
      store.emplace(std::move(spawned.store));
      // store_open is given the profile as an argument; a spawned store has to claim it in a
      // separate step.
      ASSERT_TRUE(block(store->claim_profile(core::StoreProfile::Signal)));
    }
  }
  void TearDown() override {
    // The handle is dropped before the directory is deleted, so this fixture no longer holds the
    // database when its file goes.
    store.reset();
    // With an error_code, a failed removal does not throw and cannot fail the test.
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  template <class T>
  T block(platform::runtime::Task<T> task) {
    auto result = platform::runtime::block_on(io, std::move(task));
    // This checks only that the task ran to its end. A store error inside T is left for the caller
    // to assert.
    EXPECT_TRUE(result);
    return std::move(*result);
  }
  std::optional<AppEvent> run(Effect effect) { return block(store_effect_run(*store, std::move(effect))); }

  // Declared before store, so it is destroyed after it.
  boost::asio::io_context io;
  fs::path dir;
  std::optional<core::Store> store;
};

TEST_P(WorkerOverStore, EffectsInQueueOrderAndFactsRoundTrip) {
  auto snapshot = run(effect::LoadStartup{});
  ASSERT_TRUE(snapshot && std::holds_alternative<event::StoreLoaded>(*snapshot));
  // A fresh store must give exactly the default snapshot, with nothing filled in by opening it.
  EXPECT_EQ(std::get<event::StoreLoaded>(*snapshot), event::StoreLoaded{});

  core::MessageRecord message;
  message.conversation = with_alice;
  message.sender = alice;
  message.sent_at = 1000;
  message.body = "hello";
  EXPECT_EQ(run(effect::StoreBackendEvent{core::BackendEvent{core::BackendEvent::Message{message}}}), std::nullopt);
  const auto page = run(effect::LoadMessages{with_alice});
  ASSERT_TRUE(page && std::holds_alternative<event::MessagesLoaded>(*page));
  ASSERT_EQ(std::get<event::MessagesLoaded>(*page).messages.size(), 1u);
  EXPECT_EQ(std::get<event::MessagesLoaded>(*page).messages[0].body, "hello");

  EXPECT_EQ(run(effect::SaveLastOpenConversation{with_alice}), std::nullopt);
  EXPECT_EQ(run(effect::SaveRecentReactions{{"\U0001F44D", "\u2764\uFE0F"}}), std::nullopt);
  snapshot = run(effect::LoadStartup{});
  ASSERT_TRUE(snapshot && std::holds_alternative<event::StoreLoaded>(*snapshot));
  const auto& loaded = std::get<event::StoreLoaded>(*snapshot);
  // No step created a conversation by itself; storing the message brought it into the list.
  ASSERT_EQ(loaded.conversations.size(), 1u);
  EXPECT_EQ(loaded.conversations[0].id, with_alice);
  EXPECT_EQ(loaded.last_open, with_alice);
  EXPECT_EQ(loaded.recent_reactions, (std::vector<std::string>{"\U0001F44D", "\u2764\uFE0F"}));

  EXPECT_EQ(run(effect::SaveUpdateState{Release{{1, 4, 0}, 600}, 700}), std::nullopt);
  const auto update = run(effect::LoadUpdateState{});
  ASSERT_TRUE(update && std::holds_alternative<event::UpdateState>(*update));
  // The order of values is reversed: the effect takes the release and then the time 700, while
  // Stored holds the time first.
  EXPECT_EQ(std::get<event::UpdateState>(*update).state,
            (decltype(event::UpdateState::state)(event::UpdateState::Stored{700, Release{{1, 4, 0}, 600}})));

  // Closing leaves the handle in place, so the next effect still reaches the store and its refusal
  // comes back as an event.
  ASSERT_TRUE(block(store->close()));
  const auto closed = run(effect::MarkConversationRead{with_alice});
  ASSERT_TRUE(closed && std::holds_alternative<event::StorageFailed>(*closed));
  EXPECT_EQ(std::get<event::StorageFailed>(*closed).error, AppError("the store is closed"));
}

// The lambda gives the instances readable suffixes, "/Database" and "/InMemory", in place of
// indices.
INSTANTIATE_TEST_SUITE_P(Backends, WorkerOverStore, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Database" : "InMemory"; });

}  // namespace
}  // namespace ovla::app
