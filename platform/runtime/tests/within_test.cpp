/*
 * Tests within, which awaits a task for at most a given time. A task that ends in time hands on
 * its value or exception; at the limit the caller goes on with an empty optional or false, and the
 * task is aborted. ManualClock supplies the time, so the tests can check exact instants. An empty
 * next_deadline at the end shows that neither the task's sleep nor the limit is still pending on
 * the clock.
 */
#include "platform/runtime/within.hpp"

#include <gtest/gtest.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/tests/loop.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using test_support::Loop;

// Takes `duration` of the clock, then answers 42; `ended` tells whether it got that far.
Task<int> slow_answer(Clock& clock, Duration duration, bool& ended) {
  co_await sleep_for(clock, duration);
  ended = true;
  co_return 42;
}

Task<void> slow_work(Clock& clock, Duration duration, bool& ended) {
  co_await sleep_for(clock, duration);
  ended = true;
}

TEST(Within, TheTaskOrTheLimitWhicheverComesFirst) {
  struct Case {
    const char* name;
    Duration takes;
    Duration limit;
    bool in_time;
  };
  const Case cases[] = {
      {"ends at once", 0s, 10s, true},
      {"ends before the limit", 9s, 10s, true},
      {"limit first", 11s, 10s, false},
      {"no time at all", 1s, 0s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loop loop;
    ManualClock clock;
    const SteadyTime start = clock.steady_now();
    bool ended = false;
    // The outer optional tells whether within has returned at all, the inner one whether the task
    // gave a value in time.
    std::optional<std::optional<int>> outcome;
    std::optional<SteadyTime> returned_at;
    spawn(loop.executor(), [&]() -> Task<void> {
      auto limited = within(clock, c.limit, slow_answer(clock, c.takes, ended));
      outcome = co_await std::move(limited);
      returned_at = clock.steady_now();
    });
    loop.run();
    // Each step jumps to the earliest pending deadline. For a task of 11s with a limit of 10s that
    // is 10s, where the limit wins; for 9s it is 9s, where the task does.
    while (!outcome && clock.next_deadline()) {
      clock.advance(*clock.next_deadline() - clock.steady_now());
      loop.run();
    }
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.in_time ? std::optional<int>(42) : std::nullopt);
    EXPECT_EQ(*returned_at - start, c.in_time ? c.takes : c.limit);

    // A task past its limit was aborted: it never gets to its end, however long one waits.
    clock.advance(1h);
    loop.run();
    EXPECT_EQ(ended, c.in_time);
    EXPECT_FALSE(clock.next_deadline().has_value());
  }
}

TEST(Within, ATaskWithoutAValueReportsWhetherItEndedInTime) {
  Loop loop;
  ManualClock clock;
  bool ended = false;
  std::optional<bool> first, second;
  spawn(loop.executor(), [&]() -> Task<void> {
    auto quick = within(clock, 10s, slow_work(clock, 5s, ended));
    first = co_await std::move(quick);
    auto slow = within(clock, 10s, slow_work(clock, 15s, ended));
    second = co_await std::move(slow);
  });
  loop.run();
  clock.advance(5s);
  loop.run();
  EXPECT_EQ(first, true);
  // The first task set the flag; it is cleared so that the last check speaks of the second task
  // alone.
  ended = false;
  // The second wait began at 5s, so this reaches its limit at 15s, while its task would need until
  // 20s.
  clock.advance(10s);
  loop.run();
  EXPECT_EQ(second, false);
  clock.advance(1h);
  loop.run();
  EXPECT_FALSE(ended);
}

// Shuts out cancellation, as work does that is slow to notice an abort.
Task<void> deaf_to_aborts(Notify& go, bool& ended) {
  // Without this the abort at the limit would end the task in its wait, and the test could not
  // tell whether within waits for it.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  co_await go.notified();
  ended = true;
}

TEST(Within, ReturnsAtTheLimitEvenWhenTheTaskIsSlowToStop) {
  Loop loop;
  ManualClock clock;
  Notify go(loop.executor());
  bool ended = false;
  std::optional<bool> outcome;
  spawn(loop.executor(), [&]() -> Task<void> {
    auto limited = within(clock, 10s, deaf_to_aborts(go, ended));
    outcome = co_await std::move(limited);
  });
  loop.run();
  clock.advance(10s);
  loop.run();
  EXPECT_EQ(outcome, false);
  EXPECT_FALSE(ended);
  // What it waited for still arrives; the task, on its own now, ends without anyone awaiting it.
  go.notify_one();
  // The task holds references to go and ended, so it has to finish before the test returns.
  loop.run();
  EXPECT_TRUE(ended);
}

Task<int> failing() {
  throw std::runtime_error("no answer");
  // Never reached, but it makes this a coroutine, so the exception is thrown when the task runs
  // and not when failing() is called.
  co_return 0;
}

TEST(Within, RethrowsWhatTheTaskThrew) {
  Loop loop;
  ManualClock clock;
  std::string caught;
  spawn(loop.executor(), [&]() -> Task<void> {
    try {
      auto limited = within(clock, 10s, failing());
      (void)co_await std::move(limited);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  loop.run();
  EXPECT_EQ(caught, "no answer");
  // The limit must leave the clock as well when the task fails early.
  EXPECT_FALSE(clock.next_deadline().has_value());
}

TEST(Within, AbortingTheCallerAbortsTheTask) {
  Loop loop;
  ManualClock clock;
  Notify go(loop.executor());
  bool ended = false;
  bool caller_went_on = false;
  auto caller = spawn(loop.executor(), [&]() -> Task<void> {
    auto limited = within(clock, 10s, [](Notify& n, bool& e) -> Task<void> {
      co_await n.notified();
      e = true;
    }(go, ended));
    (void)co_await std::move(limited);
    caller_went_on = true;
  });
  loop.run();
  caller.abort();
  loop.run();
  EXPECT_TRUE(caller.is_finished());
  EXPECT_FALSE(clock.next_deadline().has_value());
  // A task that had survived the abort would wake on this and set ended.
  go.notify_one();
  loop.run();
  EXPECT_FALSE(ended);
  EXPECT_FALSE(caller_went_on);
}

}  // namespace
}  // namespace platform::runtime
