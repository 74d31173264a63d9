/*
 * Tests a Database whose jobs run on a thread other than the event loop's, while the caller awaits
 * them in a coroutine. Each test passes its body to run_loop, which drives it on a new io_context
 * and then checks that it reached its end. The bodies open a file in a temporary directory, send
 * jobs with run() and look at the expected values that come back. They use EXPECT rather than
 * ASSERT, because a failing ASSERT does a plain return, which a coroutine can't contain.
 */
#include "platform/sqlite/database.hpp"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include "platform/test_support/temp_dir.hpp"

namespace platform::sqlite {
namespace {

using boost::asio::awaitable;
using platform::test_support::TempDir;

// Runs one coroutine to completion on a fresh io_context (the test's loop thread).
template <class F>
void run_loop(F body) {
  boost::asio::io_context io;
  bool finished = false;
  boost::asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        co_await body(io);
        // Set only after the await: detached drops an exception thrown by the body, so the flag
        // left false is what makes such a test fail.
        finished = true;
      },
      boost::asio::detached);
  // Returns when the loop has no work left, which also happens if the body is suspended with
  // nothing pending to resume it.
  io.run();
  ASSERT_TRUE(finished);
}

OpenOptions create_options() {
  OpenOptions options;
  options.mode = OpenMode::ReadWriteCreate;
  return options;
}

TEST(Database, JobsRunInOrderOnTheWorkerWhileTheLoopKeepsRunning) {
  TempDir dir;
  run_loop([&](boost::asio::io_context& io) -> awaitable<void> {
    auto db = co_await Database::open(dir / "w.db", create_options());
    EXPECT_TRUE(db.has_value());
    const auto loop_thread = std::this_thread::get_id();

    // The job waits for a value that only another coroutine on the loop provides: if awaiting
    // the job blocked the loop thread, this would never finish.
    std::promise<int> from_loop;
    auto value = from_loop.get_future();
    boost::asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          from_loop.set_value(41);
          co_return;
        },
        boost::asio::detached);
    // The return type is spelled out because the two returns differ, an unexpected and a pair. The
    // worker blocks in value.get() until the loop delivers 41, so the pair holds 42 and the
    // worker's thread id.
    auto job = co_await db->run([&](Connection& c) -> std::expected<std::pair<int, std::thread::id>, Error> {
      if (auto r = c.execute("CREATE TABLE t (a INTEGER) STRICT"); !r) return std::unexpected(r.error());
      return std::pair{value.get() + 1, std::this_thread::get_id()};
    });
    EXPECT_TRUE(job.has_value());
    EXPECT_EQ(job->first, 42);
    EXPECT_NE(job->second, loop_thread);
    EXPECT_EQ(std::this_thread::get_id(), loop_thread);  // resumed on the loop

    auto closed = co_await db->close();
    EXPECT_TRUE(closed.has_value());
    // The object can still be called after close(): the job isn't run, and the caller gets an
    // error as its result.
    auto after = co_await db->run([](Connection& c) { return c.execute("SELECT 1"); });
    EXPECT_FALSE(after.has_value());
    EXPECT_EQ(after.error().message, "the connection is closed");
  });
}

TEST(Database, OpenFailureIsReported) {
  TempDir dir;
  run_loop([&](boost::asio::io_context&) -> awaitable<void> {
    OpenOptions options;  // read-write without create
    auto db = co_await Database::open(dir / "missing.db", options);
    EXPECT_FALSE(db.has_value());
    // A failed open must not leave an empty file behind, or a later open without create would find
    // one.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  });
}

TEST(Database, DroppingWithoutCloseFinishesQueuedWork) {
  TempDir dir;
  run_loop([&](boost::asio::io_context&) -> awaitable<void> {
    {
      auto db = co_await Database::open(dir / "d.db", create_options());
      EXPECT_TRUE(db.has_value());
      auto r = co_await db->run(
          [](Connection& c) { return c.execute("CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1)"); });
      EXPECT_TRUE(r.has_value());
    }
    // The scope above ended the first Database without a close(). These default options don't
    // create a file, so this open depends on the one left there.
    auto db = co_await Database::open(dir / "d.db", OpenOptions{});
    // A failed prepare or step gives nullopt, which differs from 1 as a count of 0 does, so the
    // one comparison below covers them all.
    auto count = co_await db->run([](Connection& c) -> std::optional<std::int64_t> {
      auto stmt = c.prepare("SELECT count(*) FROM t");
      if (!stmt || !(*stmt)->step().value_or(false)) return std::nullopt;
      return (*stmt)->read_int(0);
    });
    EXPECT_EQ(count, 1);
    (void)co_await db->close();
  });
}

}  // namespace
}  // namespace platform::sqlite
