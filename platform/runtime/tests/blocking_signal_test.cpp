/*
 * Exercises work that leaves the loop thread and signals that come into it. Jobs are posted to the
 * pool and their results or exception texts checked back on the loop, with promises and condition
 * variables fixing the order between threads. The signal test raises real signals in the test
 * process and reads them from a stream.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <mutex>

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/select.hpp"
#include "platform/runtime/signals.hpp"
#include "platform/runtime/spawn.hpp"

namespace platform::runtime {
namespace {

TEST(SpawnBlocking, ReturnsTheResultOrTheFailureText) {
  boost::asio::io_context context;
  const auto loop_thread = std::this_thread::get_id();

  auto value = block_on(context, spawn_blocking([loop_thread] {
                          return std::this_thread::get_id() != loop_thread ? std::string("on the pool")
                                                                           : std::string("on the loop");
                        }));
  // Two layers of outcome: the outer one tells whether the awaited task came through, the inner
  // one whether the job did. A throwing job therefore still has an outer value.
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, "on the pool");

  auto failed = block_on(context, spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, std::unexpected(std::string("disk on fire")));

  int side_effect = 0;
  auto done = block_on(context, spawn_blocking([&side_effect] { side_effect = 1; }));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->has_value());
  EXPECT_EQ(side_effect, 1);
}

TEST(SpawnContainedBlocking, AnEscapingExceptionFailsTheJobAndIsReportedFirst) {
  boost::asio::io_context context;
  std::vector<std::string> reported;
  std::mutex reported_mutex;
  // The hook refers to locals of this test, so it is cleared before they go out of scope. The
  // mutex allows for a call from a pool thread.
  set_contained_panic_hook([&](std::string_view message) {
    std::lock_guard lock(reported_mutex);
    reported.emplace_back(message);
  });
  auto failed =
      block_on(context, spawn_contained_blocking([]() -> int { throw std::runtime_error("bad image header"); }));
  auto fine = block_on(context, spawn_contained_blocking([] { return 7; }));
  set_contained_panic_hook({});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, std::unexpected(std::string("bad image header")));
  ASSERT_TRUE(fine.has_value());
  EXPECT_EQ(*fine, 7);
  EXPECT_EQ(reported, std::vector<std::string>{"bad image header"});
}

// The waiting task is aborted and the loop is gone before the job ends: the job's result is dropped
// without touching the dead loop.
TEST(SpawnBlocking, JobMayOutliveItsWaiterAndItsLoop) {
  std::promise<void> release;
  std::promise<void> finished;
  {
    boost::asio::io_context context;
    auto waiter = spawn(context.get_executor(), spawn_blocking([gate = release.get_future().share(), &finished] {
                          gate.wait();
                          finished.set_value();
                          return 1;
                        }));
    // This turn has to come before the abort: it lets the waiter start and hand its job to the
    // pool. A job that never started would leave `finished` unset and the last line waiting for
    // ever.
    context.poll();
    waiter.abort();
    // Clears the stopped state the first poll may have left, in which a second poll would run
    // nothing.
    context.restart();
    context.poll();
    EXPECT_TRUE(waiter.is_finished());
  }
  // The job is let go only now, with the context destroyed; the promises live outside the block
  // because the job still uses them.
  release.set_value();
  finished.get_future().wait();
}

// The pool starts threads as jobs need them: jobs that each wait for all the others to have
// started (as jobs waiting on child processes do) all run at once, never one queued behind another.
TEST(BlockingPost, JobsThatWaitForEachOtherEachGetAThread) {
  constexpr int jobs = 4;  // the pool's least size
  std::mutex mutex;
  std::condition_variable all_started;
  int started = 0;
  std::vector<std::promise<bool>> outcomes(jobs);
  for (int i = 0; i < jobs; ++i) {
    // `outcome` is captured as a pointer of its own, since `i` has moved on by the time a job
    // runs.
    blocking_post([&, outcome = &outcomes[i]] {
      std::unique_lock lock(mutex);
      ++started;
      all_started.notify_all();
      // Waiting releases the mutex, so the other jobs can count themselves in. With only three
      // threads `started` would stay at 3, and the first wait to run out after 10 s would report
      // false instead of hanging the test.
      outcome->set_value(all_started.wait_for(lock, std::chrono::seconds(10), [&] { return started == jobs; }));
    });
  }
  for (auto& outcome : outcomes) EXPECT_TRUE(outcome.get_future().get());
}

TEST(SignalStream, DeliversTheSignalsInOrder) {
  boost::asio::io_context context;
  auto stream = SignalStream::open(context.get_executor());
  ASSERT_TRUE(stream.has_value());
  // The stream must be open before this: the default action of SIGHUP ends the process. Both
  // signals are raised before anything reads, so the stream has to hold them in order.
  std::raise(SIGWINCH);
  std::raise(SIGHUP);

  auto first = block_on(context, stream->next());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, SignalKind::window_change);
  // Selecting on the stream itself gives a variant, whose index 0 is the first source listed.
  auto second = block_on(context, select(*stream));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::get<0>(*second), SignalKind::hangup);

  std::raise(SIGTERM);
  auto third = block_on(context, stream->next());
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, SignalKind::terminate);
  EXPECT_EQ(signal_name(SignalKind::window_change), "SIGWINCH");
}

}  // namespace
}  // namespace platform::runtime
