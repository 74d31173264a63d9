/*
 * Follows spawned tasks from start to end: when they first run, how a value, an exception or an
 * abort reaches the joiner, and what becomes of a waiting task when its handle, set, group or loop
 * goes away. Tasks are often parked on the receiving end of a channel; the test then aborts them
 * or sends an item and runs the loop again. Other tests cover block_on, which drives an io_context
 * until the given task has an outcome, and the hook that is told of exceptions in detached tasks.
 */
#include "platform/runtime/spawn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <string>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task_group.hpp"
#include "platform/runtime/tests/loop.hpp"

namespace platform::runtime {
namespace {

using test_support::Loop;

Task<int> add_later(Receiver<int>& rx, int base) {
  auto item = co_await rx.recv();
  // A closed channel yields no item, and the result is then base alone.
  co_return base + item.value_or(0);
}

Task<int> throw_later(Receiver<int>& rx) {
  // The wait puts the throw off until an item arrives, so a test can let the task start first and
  // fail later.
  co_await rx.recv();
  throw std::runtime_error("boom");
}

Task<int> sleep_then_value(ManualClock& clock) {
  co_await sleep_for(clock, std::chrono::seconds(10));
  co_return 7;
}

TEST(Spawn, OutcomeOfTheTaskReachesTheJoiner) {
  enum class Ending { value, exception, abort_while_waiting, abort_before_start, abort_after_finish };
  struct Case {
    const char* name;
    Ending ending;
    std::expected<int, JoinError> expected;
  };
  const Case cases[] = {
      {"value", Ending::value, 42},
      {"exception", Ending::exception, std::unexpected(JoinError{JoinError::Kind::panicked, "boom"})},
      {"abort while waiting", Ending::abort_while_waiting, std::unexpected(JoinError{JoinError::Kind::cancelled, {}})},
      {"abort before start", Ending::abort_before_start, std::unexpected(JoinError{JoinError::Kind::cancelled, {}})},
      {"abort after finish", Ending::abort_after_finish, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    auto [tx, rx] = unbounded_channel<int>(loop.executor());
    auto handle = spawn(loop.executor(), c.ending == Ending::exception ? throw_later(rx) : add_later(rx, 40));
    if (c.ending == Ending::abort_before_start) handle.abort();
    loop.run();
    // After the first run only the task aborted before its start has ended; the others are parked
    // in recv.
    EXPECT_EQ(handle.is_finished(), c.ending == Ending::abort_before_start);
    if (c.ending == Ending::abort_while_waiting) handle.abort();
    // In the abort-while-waiting case the item is sent before the loop runs again, yet the task
    // must still end as cancelled.
    ASSERT_TRUE(tx.send(2));
    loop.run();
    EXPECT_TRUE(handle.is_finished());
    // An abort that comes too late changes nothing: the joiner still gets 42.
    if (c.ending == Ending::abort_after_finish) handle.abort();

    std::optional<std::expected<int, JoinError>> outcome;
    spawn(loop.executor(),
          [](JoinHandle<int>& h, auto& out) -> Task<void> { out = co_await h.join(); }(handle, outcome));
    loop.run();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.expected);
  }
}

TEST(Spawn, PanicsOfDetachedTasksReachTheHook) {
  std::vector<std::string> reported;
  set_task_panic_hook([&reported](std::string_view message) { reported.emplace_back(message); });
  Loop loop;
  auto [tx, rx] = unbounded_channel<int>(loop.executor());
  spawn(loop.executor(), throw_later(rx));
  auto aborted = spawn(loop.executor(), add_later(rx, 0));
  loop.run();
  aborted.abort();
  ASSERT_TRUE(tx.send(1));
  loop.run();
  // The hook holds a reference to the local reported, so it is removed before that vector goes out
  // of scope.
  set_task_panic_hook(nullptr);
  EXPECT_EQ(reported, std::vector<std::string>{"boom"});  // a cancellation is no panic
}

TEST(Spawn, AbortCancelsASleepAndTheTextsSayWhy) {
  Loop loop;
  ManualClock clock;
  auto handle = spawn(loop.executor(), sleep_then_value(clock));
  loop.run();
  handle.abort();
  loop.run();
  ASSERT_TRUE(handle.is_finished());
  auto outcome = block_on(loop.context, handle.join());
  // There are two layers: the outer result belongs to the join that block_on ran, the inner one to
  // the sleeping task, and only the inner one is an error.
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().text(), "task was cancelled");
  EXPECT_FALSE(clock.next_deadline().has_value());  // the sleep left the clock
  EXPECT_EQ((JoinError{JoinError::Kind::panicked, "boom"}.text()), "task panicked: boom");
}

TEST(Spawn, SpawnDoesNotRunTheTaskInline) {
  Loop loop;
  bool ran = false;
  auto handle = spawn(loop.executor(), [](bool& flag) -> Task<void> {
    flag = true;
    co_return;
  }(ran));
  // The body waits for the loop, so a caller can finish its own setup after spawn returns.
  EXPECT_FALSE(ran);
  loop.run();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(handle.is_finished());
}

// Handing over the lambda rather than its coroutine keeps the captures alive (ASan would see a
// use after free otherwise).
TEST(Spawn, HandedOverLambdaKeepsItsCapturesAlive) {
  Loop loop;
  auto [tx, rx] = unbounded_channel<int>(loop.executor());
  std::string seen;
  // Forty characters exceed the small-string buffer of the common standard libraries, so prefix
  // owns heap memory that a destroyed closure would have freed. With n = 3 the task copies out
  // "xxx".
  auto handle = spawn(loop.executor(), [prefix = std::string(40, 'x'), &rx, &seen]() -> Task<int> {
    const int n = (co_await rx.recv()).value_or(0);
    seen = prefix.substr(0, static_cast<std::size_t>(n));
    co_return n;
  });
  TaskSet set;
  auto in_set = set.spawn(loop.executor(), [word = std::string("kept")]() -> Task<void> {
    // The body has to suspend before it reads word; only then does the capture need to outlive the
    // call that started it.
    co_await boost::asio::post(boost::asio::use_awaitable);
    EXPECT_EQ(word, "kept");
  });
  loop.run();
  ASSERT_TRUE(tx.send(3));
  loop.run();
  EXPECT_EQ(seen, "xxx");
  EXPECT_EQ(block_on(loop.context, handle.join()).value(), 3);
  EXPECT_TRUE(in_set.is_finished());
}

TEST(Spawn, DroppedHandleDetachesTheTask) {
  Loop loop;
  auto [tx, rx] = unbounded_channel<int>(loop.executor());
  int result = 0;
  // The returned handle is dropped at the end of this statement, while the task still has to wait
  // for its item. A result of -1 would mean the channel had closed instead.
  spawn(loop.executor(),
        [](Receiver<int>& r, int& out) -> Task<void> { out = (co_await r.recv()).value_or(-1); }(rx, result));
  loop.run();
  ASSERT_TRUE(tx.send(5));
  loop.run();
  EXPECT_EQ(result, 5);
}

TEST(Spawn, TaskSetAbortsWhatItHoldsWhenDropped) {
  Loop loop;
  auto [tx, rx] = unbounded_channel<int>(loop.executor());
  // The handles are declared outside the block so that they outlive the set and can still be
  // joined afterwards.
  JoinHandle<int> waiting;
  JoinHandle<int> done;
  {
    TaskSet set;
    waiting = set.spawn(loop.executor(), add_later(rx, 1));
    done = set.spawn(loop.executor(), []() -> Task<int> { co_return 3; }());
    loop.run();
    // The finished task no longer counts; only the one waiting on the channel does.
    EXPECT_EQ(set.size(), 1u);
  }
  loop.run();
  ASSERT_TRUE(waiting.is_finished());
  auto outcome = block_on(loop.context, waiting.join());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, std::unexpected(JoinError{JoinError::Kind::cancelled, {}}));
  // Dropping the set does not touch a result that was already there.
  EXPECT_EQ(block_on(loop.context, done.join()).value(), 3);
}

// A group lets finished tasks go as new ones start; its stop aborts what still runs, waits for
// each to end, and starts nothing afterwards. Copies share the group.
TEST(Spawn, TaskGroupEndsWhatStillRunsAtItsStopAndStartsNothingAfter) {
  Loop loop;
  auto [tx, rx] = unbounded_channel<int>(loop.executor());
  TaskGroup group;
  int ran = 0;
  int waited = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(group.spawn(loop.executor(), [&ran]() -> Task<void> {
      ++ran;
      co_return;
    }));
  }
  ASSERT_TRUE(group.spawn(loop.executor(), [&waited, &rx]() -> Task<void> { waited = co_await add_later(rx, 1); }));
  // Nothing has run yet, so the group holds the three short tasks and the waiting one.
  EXPECT_EQ(group.held(), 4u);
  loop.run();
  EXPECT_EQ(ran, 3);
  EXPECT_EQ(group.running(), 1u);
  const TaskGroup copy = group;
  // This spawn clears out the three finished tasks, leaving the waiting one and the new one: 2
  // held.
  ASSERT_TRUE(copy.spawn(loop.executor(), [&ran]() -> Task<void> {
    ++ran;
    co_return;
  }));
  EXPECT_EQ(group.held(), 2u) << "the three finished tasks are let go";

  auto stopped = block_on(loop.context, group.stop());
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(group.held(), 0u);
  EXPECT_TRUE(copy.stopped());
  // The task started through the copy still got its turn before the stop was over: 3 + 1 = 4.
  EXPECT_EQ(ran, 4);
  ASSERT_TRUE(tx.send(5));
  loop.run();
  EXPECT_EQ(waited, 0) << "the waiting task was aborted, not finished";
  // The copy shares the stopped state, so it refuses the task and ran stays at 4.
  EXPECT_FALSE(copy.spawn(loop.executor(), [&ran]() -> Task<void> {
    ++ran;
    co_return;
  }));
  loop.run();
  EXPECT_EQ(ran, 4);
}

TEST(Spawn, AbortReachesANestedAwait) {
  Loop loop;
  auto [tx, rx] = unbounded_channel<int>(loop.executor());
  auto inner = spawn(loop.executor(), add_later(rx, 0));
  auto outer = spawn(loop.executor(), [](JoinHandle<int>& h) -> Task<int> {
    auto r = co_await h.join();
    co_return r.value_or(-1);
  }(inner));
  loop.run();
  outer.abort();
  loop.run();
  EXPECT_TRUE(outer.is_finished());
  EXPECT_FALSE(inner.is_finished());  // only the joiner was aborted
  // The inner task still refers to rx, so it is ended here, before the channel goes out of scope.
  inner.abort();
  loop.run();
  EXPECT_TRUE(inner.is_finished());
}

TEST(Spawn, BlockOnReturnsTheOutcome) {
  boost::asio::io_context context;
  // The same context serves both calls, so block_on has to work again on a loop that has already
  // run to its end.
  EXPECT_EQ(block_on(context, []() -> Task<int> { co_return 9; }()).value(), 9);
  auto failed = block_on(context, []() -> Task<void> {
    throw std::logic_error("bad state");
    // This line is never reached, but it makes the lambda a coroutine; without it the exception
    // would leave the call itself and never become the task's outcome.
    co_return;
  }());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), (JoinError{JoinError::Kind::panicked, "bad state"}));
}

// Another thread may let go of the last work it kept on the loop (a worker that has just posted
// its result) while block_on starts: the loop stops itself for want of work, and the task must
// still run rather than be reported cancelled. The race is narrow, hence the many rounds.
TEST(Spawn, BlockOnRunsTheTaskWhenTheLoopRanOutOfWorkAsItStarted) {
  boost::asio::io_context context;
  for (int round = 0; round < 2000; ++round) {
    // A tracked executor counts as outstanding work and keeps the loop from running out; assigning
    // an empty one in the thread gives that work up.
    boost::asio::any_io_executor work =
        boost::asio::prefer(context.get_executor(), boost::asio::execution::outstanding_work.tracked);
    std::atomic<bool> go = false;
    std::thread releaser([&go, work = std::move(work)]() mutable {
      // Spinning keeps the delay after go short, so the release falls close to the start of
      // block_on.
      while (!go) {}
      work = boost::asio::any_io_executor{};
    });
    go = true;
    auto done = block_on(context, []() -> Task<int> { co_return 1; }());
    // The thread reads go by reference and must end before this round's flag does.
    releaser.join();
    ASSERT_TRUE(done.has_value()) << "round " << round << ": " << done.error().text();
  }
}

// Destroying the loop destroys tasks still waiting on the kit (LeakSanitizer checks the rest).
TEST(Spawn, DestroyingTheLoopDestroysWaitingTasks) {
  // Its destructor runs when the coroutine frame holding it is destroyed, which makes that moment
  // visible to the test.
  struct Witness {
    bool* destroyed;
    ~Witness() { *destroyed = true; }
  };
  bool destroyed = false;
  // Held by pointer so that the loop can be destroyed while the channel and the flag it would
  // otherwise outlive or touch still exist.
  auto loop = std::make_unique<Loop>();
  auto [tx, rx] = unbounded_channel<int>(loop->executor());
  spawn(loop->executor(), [](Receiver<int>& r, bool& flag) -> Task<void> {
    Witness witness{&flag};
    co_await r.recv();
  }(rx, destroyed));
  loop->run();
  EXPECT_FALSE(destroyed);
  loop.reset();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace platform::runtime
