/*
 * Checks which source a select reports when it waits on channels, notifications, intervals and
 * deadlines, and that the sources that lose keep what they had. The index of the returned variant
 * is the position of the winning argument, and the helper coroutines store it for the test to
 * read. A typical test runs the loop to park the select, makes a source ready and runs the loop
 * again. Timed sources read a ManualClock, so time moves only when the test advances it.
 */
#include "platform/runtime/select.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <vector>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/deadline.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/tests/loop.hpp"

namespace platform::runtime {
namespace {

using namespace std::chrono_literals;
using test_support::Loop;

constexpr int sources = 3;
constexpr int turns = 3000;

// Every source always has an item ready, so only the random start decides who wins.
Task<void> select_turns(Receiver<int>& a, Receiver<int>& b, Receiver<int>& c,
                        std::array<std::vector<int>, sources>& won) {
  for (int turn = 0; turn < turns; ++turn) {
    auto event = co_await select(a, b, c);
    const auto index = event.index();
    // A channel's event is an optional item, empty once the channel is closed; value() would throw
    // then, which would show up as a failed outcome of block_on.
    std::visit([&](auto& item) { won[index].push_back(item.value()); }, event);
  }
}

TEST(Select, WinsAreEvenAndLosersKeepTheirItems) {
  Loop loop;
  std::vector<UnboundedSender<int>> senders;
  std::vector<Receiver<int>> receivers;
  for (int s = 0; s < sources; ++s) {
    auto [tx, rx] = unbounded_channel<int>(loop.executor());
    // Each channel gets as many items as there are turns, so even a source that won every turn
    // could not run dry.
    for (int i = 0; i < turns; ++i) ASSERT_TRUE(tx.send(i));
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  std::array<std::vector<int>, sources> won;
  auto outcome = block_on(loop.context, select_turns(receivers[0], receivers[1], receivers[2], won));
  ASSERT_TRUE(outcome.has_value());

  for (int s = 0; s < sources; ++s) {
    SCOPED_TRACE(s);
    // Roughly even: 1000 expected per source; the bounds are about six standard deviations wide.
    EXPECT_GT(won[s].size(), 840u);
    // With a chance of 1/3, the deviation is sqrt(3000 * 1/3 * 2/3), about 26, so a distance of
    // 160 is a little over six of them.
    EXPECT_LT(won[s].size(), 1160u);
    // Nothing lost, nothing reordered: what was won plus what is left is the whole sequence.
    std::vector<int> all = won[s];
    while (auto item = receivers[s].try_recv()) all.push_back(*item);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(turns));
    for (int i = 0; i < turns; ++i) ASSERT_EQ(all[i], i);
  }
}

Task<void> select_once(Receiver<int>& rx, Notify& notify, Interval& interval, std::optional<std::size_t>& winner) {
  auto event = co_await select(rx, notify, interval);
  winner = event.index();
}

TEST(Select, WaitsUntilOneSourceIsReadyAndReportsClosedChannels) {
  Loop loop;
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<int>(loop.executor());
  Notify notify(loop.executor());
  // The first tick is due at 10s, which the third case reaches with its advance; the last case
  // moves no time, so the interval stays quiet there.
  Interval interval(clock, clock.steady_now() + 10s, 10s);

  struct Case {
    const char* name;
    std::function<void()> make_ready;
    std::size_t winner;
  };
  // The cases share their sources and run in this order. Closing must come last, because a closed
  // channel stays ready and would win any later select. An item and a close both report index 0.
  const Case cases[] = {
      {"channel item", [&] { ASSERT_TRUE(tx.send(1)); }, 0},
      {"notification", [&] { notify.notify_one(); }, 1},
      {"interval tick", [&] { clock.advance(10s); }, 2},
      {"channel closed", [&] { tx.close(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::size_t> winner;
    spawn(loop.executor(), select_once(rx, notify, interval, winner));
    loop.run();
    // Nothing may be ready yet, which also shows that the case before used up its item, permit or
    // tick.
    EXPECT_FALSE(winner.has_value());
    c.make_ready();
    loop.run();
    EXPECT_EQ(winner, c.winner);
  }
  auto closed = block_on(loop.context, select(rx));
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(std::get<0>(*closed).has_value());
}

TEST(Select, ANotificationItDidNotTakeStillWakesTheNextWaiter) {
  // A select and a plain waiter both wait on one Notify; the select is woken but may win on its
  // channel instead. Either the select took the permit, or the plain waiter must get it: a permit
  // must never sit unused while someone waits for it. The random start covers both outcomes.
  for (int round = 0; round < 64; ++round) {
    Loop loop;
    auto [tx, rx] = unbounded_channel<int>(loop.executor());
    Notify notify(loop.executor());
    std::optional<std::size_t> winner;
    bool plain_woken = false;
    // The references are parameters, not captures: the closure is a temporary that dies with this
    // statement, while parameters are kept in the coroutine frame.
    spawn(loop.executor(), [](Receiver<int>& r, Notify& n, std::optional<std::size_t>& w) -> Task<void> {
      auto event = co_await select(r, n);
      w = event.index();
    }(rx, notify, winner));
    spawn(loop.executor(), [](Notify& n, bool& woken) -> Task<void> {
      co_await n.notified();
      woken = true;
    }(notify, plain_woken));
    loop.run();
    ASSERT_TRUE(tx.send(1));
    // Both sources become ready before the loop runs again, so the woken select finds an item and
    // a notification at once.
    notify.notify_one();
    loop.run();
    ASSERT_TRUE(winner.has_value());
    // If the channel won, the wake-up has to pass on to the plain waiter. Otherwise the select
    // used the permit, so the plain waiter still waits and try_select finds nothing left.
    if (*winner == 0) {
      EXPECT_TRUE(plain_woken) << "round " << round;
    } else {
      EXPECT_FALSE(plain_woken);
      EXPECT_FALSE(notify.try_select().has_value());
    }
  }
}

TEST(Select, AbortedSelectLeavesItsSourcesUntouched) {
  Loop loop;
  auto [tx, rx] = unbounded_channel<int>(loop.executor());
  Notify notify(loop.executor());
  std::optional<std::size_t> winner;
  auto task = spawn(loop.executor(), [](Receiver<int>& r, Notify& n, std::optional<std::size_t>& w) -> Task<void> {
    auto event = co_await select(r, n);
    w = event.index();
  }(rx, notify, winner));
  loop.run();
  task.abort();
  // The abort takes effect before either source gets anything, so the item and the permit sent
  // next must both still be there for others to take.
  loop.run();
  ASSERT_TRUE(tx.send(5));
  notify.notify_one();
  loop.run();
  EXPECT_FALSE(winner.has_value());
  EXPECT_EQ(rx.try_recv().value(), 5);
  EXPECT_TRUE(notify.try_select().has_value());
}

Task<void> select_deadline(Notify& notify, Deadline deadline, std::optional<std::size_t>& winner) {
  auto event = co_await select(notify, deadline);
  winner = event.index();
}

TEST(Deadline, ReadyOnceTheClockReachesItsTimeAndNeverWithoutOne) {
  Loop loop;
  ManualClock clock;
  Notify notify(loop.executor());
  std::optional<std::size_t> timed;
  std::optional<std::size_t> untimed;
  spawn(loop.executor(), select_deadline(notify, Deadline{&clock, clock.steady_now() + 5s}, timed));
  spawn(loop.executor(), select_deadline(notify, Deadline{&clock, std::nullopt}, untimed));
  loop.run();
  // At 4s the 5s deadline is still ahead; one more second reaches it exactly, and that already
  // counts as ready.
  clock.advance(4s);
  loop.run();
  EXPECT_FALSE(timed);
  clock.advance(1s);
  loop.run();
  EXPECT_EQ(timed, 1u);
  clock.advance(1h);
  loop.run();
  EXPECT_FALSE(untimed);
  // The timed select has ended by now, so the permit goes to the untimed one and shows that it was
  // still waiting after the extra hour.
  notify.notify_one();
  loop.run();
  EXPECT_EQ(untimed, 0u);
}

}  // namespace
}  // namespace platform::runtime
