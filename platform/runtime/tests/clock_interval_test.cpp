/*
 * Tests sleeping and ticking against a clock moved by hand, then briefly against the real one.
 * Tasks note each wake-up in a vector; a test advances the clock, runs the loop and compares. Both
 * steps are needed, as the woken tasks continue only on the loop.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/tests/loop.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using test_support::Loop;

Task<void> sleep_and_mark(Clock& clock, Duration duration, std::vector<int>& woken, int id) {
  co_await sleep_for(clock, duration);
  woken.push_back(id);
}

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsMovedPastTheirDeadline) {
  Loop loop;
  ManualClock clock(SystemTime{} + 1'700'000'000'000ms);
  EXPECT_EQ(clock.unix_millis(), 1'700'000'000'000);
  std::vector<int> woken;
  spawn(loop.executor(), sleep_and_mark(clock, 30s, woken, 3));
  spawn(loop.executor(), sleep_and_mark(clock, 10s, woken, 1));
  auto cancelled = spawn(loop.executor(), sleep_and_mark(clock, 20s, woken, 2));
  // A zero sleep ends without the clock being moved, so 0 is noted on the first run.
  spawn(loop.executor(), sleep_and_mark(clock, 0s, woken, 0));
  loop.run();
  EXPECT_EQ(woken, (std::vector<int>{0}));
  EXPECT_EQ(clock.next_deadline(), clock.steady_now() + 10s);

  clock.advance(9s);
  loop.run();
  EXPECT_EQ(woken, (std::vector<int>{0}));
  cancelled.abort();
  // The clock now stands at 9 + 25 = 34 s, past the deadlines at 10 s and 30 s. One jump wakes
  // both sleepers, the earlier deadline first; the aborted 20 s one never notes its id.
  clock.advance(25s);
  loop.run();
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 3}));
  EXPECT_FALSE(clock.next_deadline().has_value());
  EXPECT_EQ(clock.unix_millis(), 1'700'000'034'000);
}

// Never returns by itself; the test ends it by aborting the task.
Task<void> collect_ticks(Interval& interval, std::vector<SteadyTime>& ticks) {
  for (;;) ticks.push_back(co_await interval.tick());
}

TEST(Interval, MissedTicksAreDeliveredBackToBack) {
  Loop loop;
  ManualClock clock;
  const SteadyTime start = clock.steady_now();
  Interval interval(clock, 10s);
  std::vector<SteadyTime> ticks;
  auto task = spawn(loop.executor(), collect_ticks(interval, ticks));
  loop.run();
  EXPECT_EQ(ticks, (std::vector<SteadyTime>{start}));  // the first tick is due at once

  clock.advance(35s);  // three ticks missed
  loop.run();
  EXPECT_EQ(ticks, (std::vector<SteadyTime>{start, start + 10s, start + 20s, start + 30s}));

  clock.advance(4s);
  loop.run();
  EXPECT_EQ(ticks.size(), 4u);  // 39 s: the next tick is due at 40 s
  clock.advance(1s);
  loop.run();
  EXPECT_EQ(ticks.back(), start + 40s);
  // The task refers to `interval` and `ticks`, which are destroyed before the loop, so it is ended
  // here first.
  task.abort();
  loop.run();
}

TEST(RealClock, SleepsAndReportsTime) {
  boost::asio::io_context context;
  RealClock clock(context.get_executor());
  const SteadyTime before = clock.steady_now();
  auto outcome = block_on(context, sleep_for(clock, 2ms));
  EXPECT_TRUE(outcome.has_value());
  // Only a lower bound is checked, since a real timer may fire late.
  EXPECT_GE(clock.steady_now() - before, 2ms);
  EXPECT_GT(clock.unix_millis(), 1'600'000'000'000);
}

}  // namespace
}  // namespace platform::runtime
