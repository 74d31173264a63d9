#include "core/store/task.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "core/store/db/schema.hpp"
#include "core/store/open.hpp"
#include "core/tests/store_fixture.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/oneshot.hpp"

namespace ovla::core {
namespace {

using platform::runtime::OneshotReceiver;
using platform::runtime::Task;
using testing::TempDir;

// Drives the store task directly: requests are queued on the channel before the task runs, so
// the order of events is fixed.
class StoreTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = testing::connect(path);
    ASSERT_TRUE(history_migrate(c));
  }

  platform::sqlite::Database open_db() {
    platform::sqlite::OpenOptions options;
    options.journal_mode = "WAL";
    auto db = testing::run(io, platform::sqlite::Database::open(path, options));
    if (!db) {
      ADD_FAILURE() << db.error().message;
      std::abort();
    }
    return std::move(*db);
  }

  StoreRequest claim(StoreProfile profile, std::vector<OneshotReceiver<StoreResult<void>>>& replies) {
    auto [tx, rx] = platform::runtime::oneshot<StoreResult<void>>(io.get_executor());
    replies.push_back(std::move(rx));
    return StoreRequest{StoreRequest::ClaimProfile{profile, std::move(tx)}};
  }

  StoreRequest close(std::vector<OneshotReceiver<StoreResult<void>>>& replies) {
    auto [tx, rx] = platform::runtime::oneshot<StoreResult<void>>(io.get_executor());
    replies.push_back(std::move(rx));
    return StoreRequest{StoreRequest::Close{std::move(tx)}};
  }

  // Each reply as its display text, "ok" for success and "dropped" for a slot dropped unanswered.
  std::vector<std::string> outcomes(std::vector<OneshotReceiver<StoreResult<void>>>& replies) {
    std::vector<std::string> out;
    for (auto& r : replies) {
      auto got = r.try_recv();
      if (!got)
        out.push_back("dropped");
      else
        out.push_back(got->has_value() ? "ok" : got->error().text());
    }
    return out;
  }

  TempDir dir;
  std::filesystem::path path = dir / "ovla.db";
  boost::asio::io_context io;
};

TEST_F(StoreTaskTest, QueuedRequestsStillRunWhenTheLastHandleGoesAway) {
  auto [sender, receiver] = platform::runtime::bounded_channel<StoreRequest>(io.get_executor(), store_channel_capacity);
  std::vector<OneshotReceiver<StoreResult<void>>> replies;
  ASSERT_TRUE(sender.try_send(claim(StoreProfile::Demo, replies)));
  ASSERT_TRUE(sender.try_send(claim(StoreProfile::Demo, replies)));
  ASSERT_TRUE(sender.try_send(claim(StoreProfile::Signal, replies)));
  { auto gone = std::move(sender); }

  auto task =
      platform::runtime::spawn(io.get_executor(), store_task(database_store_backend(open_db()), std::move(receiver)));
  testing::drain(io);
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(outcomes(replies),
            (std::vector<std::string>{"ok", "ok", "this is a demo database: run `ovla demo` to use it"}));
  // The task closed its connection, the last one, which removes the write-ahead log.
  EXPECT_FALSE(std::filesystem::exists(dir / "ovla.db-wal"));
  auto c = testing::connect(path, false);
  EXPECT_EQ(testing::query_text(c, "SELECT value FROM app_state WHERE key = 'profile'"), "demo");
}

TEST_F(StoreTaskTest, RequestsBehindCloseAreDroppedAndLaterSendsFail) {
  auto [sender, receiver] = platform::runtime::bounded_channel<StoreRequest>(io.get_executor(), store_channel_capacity);
  std::vector<OneshotReceiver<StoreResult<void>>> replies;
  ASSERT_TRUE(sender.try_send(claim(StoreProfile::Signal, replies)));
  ASSERT_TRUE(sender.try_send(close(replies)));
  ASSERT_TRUE(sender.try_send(claim(StoreProfile::Demo, replies)));

  auto task =
      platform::runtime::spawn(io.get_executor(), store_task(database_store_backend(open_db()), std::move(receiver)));
  testing::drain(io);
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(outcomes(replies), (std::vector<std::string>{"ok", "ok", "dropped"}));
  EXPECT_TRUE(sender.is_closed());
  // The request behind Close was not executed: a demo claim would have been refused, not dropped,
  // and the mark is the one of the first claim.
  auto c = testing::connect(path, false);
  EXPECT_EQ(testing::query_text(c, "SELECT value FROM app_state WHERE key = 'profile'"), "signal");
}

TEST_F(StoreTaskTest, AReplyNobodyWaitsForDoesNotDisturbTheNextRequest) {
  auto [sender, receiver] = platform::runtime::bounded_channel<StoreRequest>(io.get_executor(), store_channel_capacity);
  std::vector<OneshotReceiver<StoreResult<void>>> replies;
  ASSERT_TRUE(sender.try_send(claim(StoreProfile::Demo, replies)));
  replies.clear();  // the caller stopped waiting
  ASSERT_TRUE(sender.try_send(claim(StoreProfile::Demo, replies)));
  ASSERT_TRUE(sender.try_send(close(replies)));

  auto task =
      platform::runtime::spawn(io.get_executor(), store_task(database_store_backend(open_db()), std::move(receiver)));
  testing::drain(io);
  EXPECT_EQ(outcomes(replies), (std::vector<std::string>{"ok", "ok"}));
  auto c = testing::connect(path, false);
  EXPECT_EQ(testing::query_text(c, "SELECT value FROM app_state WHERE key = 'profile'"), "demo");
}

TEST_F(StoreTaskTest, EveryHandleGetsClosedAfterClose) {
  auto spawned = store_spawn(io.get_executor(), database_store_backend(open_db()));
  Store other = spawned.store;
  ASSERT_TRUE(testing::run(io, spawned.store.claim_profile(StoreProfile::Signal)).has_value());
  ASSERT_TRUE(testing::run(io, other.close()).has_value());
  for (Store* handle : {&spawned.store, &other}) {
    auto claimed = testing::run(io, handle->claim_profile(StoreProfile::Signal));
    ASSERT_FALSE(claimed.has_value());
    EXPECT_TRUE(claimed.error().is<StoreError::Closed>());
    EXPECT_EQ(claimed.error().text(), "the store is closed");
    EXPECT_FALSE(testing::run(io, handle->close()).has_value());
  }
}

TEST_F(StoreTaskTest, ClaimsThroughTheHandleApplyTheProfileRule) {
  auto spawned = store_spawn(io.get_executor(), database_store_backend(open_db()));
  Store& store = spawned.store;
  EXPECT_TRUE(testing::run(io, store.claim_profile(StoreProfile::Demo)).has_value());
  EXPECT_TRUE(testing::run(io, store.claim_profile(StoreProfile::Demo)).has_value());
  auto refused = testing::run(io, store.claim_profile(StoreProfile::Signal));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "this is a demo database: run `ovla demo` to use it");
  // A failed request does not stop the task.
  EXPECT_TRUE(testing::run(io, store.claim_profile(StoreProfile::Demo)).has_value());
  EXPECT_TRUE(testing::run(io, store.close()).has_value());
}

// A backend whose piece of upkeep lasts until it is preempted, and which notes what overlapped.
class UpkeepUntilPreempted final : public StoreBackend {
 public:
  explicit UpkeepUntilPreempted(const platform::runtime::Executor& executor) : gate_(executor) {}
  Task<void> handle(StoreRequest& request) override {
    handled.push_back(in_piece ? "during a piece" : "between pieces");
    if (auto* claim = std::get_if<StoreRequest::ClaimProfile>(&request.kind)) (void)claim->reply.send({});
    co_return;
  }
  Task<StoreResult<void>> close() override { co_return StoreResult<void>{}; }
  Task<bool> idle() override {
    ++pieces;
    in_piece = true;
    co_await gate_.notified();
    in_piece = false;
    co_return true;
  }
  void preempt() override {
    ++preempted;
    gate_.notify_one();
  }

  std::vector<std::string> handled;
  int pieces = 0;
  int preempted = 0;
  bool in_piece = false;

 private:
  platform::runtime::Notify gate_;
};

// A request that comes during a piece of upkeep has the backend cut the piece short, and runs once
// it has ended: never beside it, and never after the whole upkeep.
TEST_F(StoreTaskTest, ARequestDuringAPieceOfUpkeepPreemptsIt) {
  auto [sender, receiver] = platform::runtime::bounded_channel<StoreRequest>(io.get_executor(), store_channel_capacity);
  auto owned = std::make_unique<UpkeepUntilPreempted>(io.get_executor());
  auto& backend = *owned;
  auto task = platform::runtime::spawn(io.get_executor(), store_task(std::move(owned), std::move(receiver)));
  // The task never runs out of work while a piece waits: what is ready runs, then the test goes on.
  const auto run_ready = [&] {
    io.restart();
    io.poll();
  };
  run_ready();
  ASSERT_EQ(backend.pieces, 1);

  std::vector<OneshotReceiver<StoreResult<void>>> replies;
  ASSERT_TRUE(sender.try_send(claim(StoreProfile::Signal, replies)));
  run_ready();
  EXPECT_EQ(backend.preempted, 1);
  EXPECT_EQ(outcomes(replies), std::vector<std::string>{"ok"});
  EXPECT_EQ(backend.handled, std::vector<std::string>{"between pieces"});
  EXPECT_EQ(backend.pieces, 2);  // the upkeep goes on after the request

  { auto gone = std::move(sender); }
  testing::drain(io);
  EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace ovla::core
