#include "platform/runtime/memory_budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/tests/loop.hpp"

namespace platform::runtime {
namespace {

// Reservations asked one after another, each keeping its grant (in `grants`, by name) once it
// comes, and noting the order the grants came in.
struct Reservations {
  test_support::Loop loop;
  MemoryBudget budget;
  std::vector<std::string> order;
  std::vector<std::pair<std::string, std::optional<MemoryGrant>>> grants;
  std::vector<JoinHandle<void>> tasks;

  explicit Reservations(std::size_t total) : budget(total) {}

  void ask(std::string name, std::size_t bytes) {
    grants.emplace_back(name, std::nullopt);
    const std::size_t slot = grants.size() - 1;
    tasks.push_back(spawn(loop.executor(), [this, name, bytes, slot]() -> Task<void> {
      auto reserving = budget.reserve(bytes);
      auto grant = co_await std::move(reserving);
      order.push_back(name);
      grants[slot].second.emplace(std::move(grant));
    }));
    loop.run();
  }
  void drop(const std::string& name) {
    for (auto& [held_by, grant] : grants)
      if (held_by == name) grant.reset();
    loop.run();
  }
};

TEST(MemoryBudget, GrantsInTheOrderAskedAsRoomAllows) {
  Reservations r(100);
  r.ask("a", 60);
  r.ask("b", 50);  // doesn't fit beside a
  r.ask("c", 10);  // would fit, but b asked first
  EXPECT_EQ(r.order, (std::vector<std::string>{"a"}));
  EXPECT_EQ(r.budget.held(), 60u);
  EXPECT_EQ(r.budget.waiting(), 2u);
  r.drop("a");
  EXPECT_EQ(r.order, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r.budget.held(), 60u);
  EXPECT_EQ(r.budget.waiting(), 0u);
  r.drop("b");
  r.drop("c");
  EXPECT_EQ(r.budget.held(), 0u);
}

TEST(MemoryBudget, AReservationLargerThanTheWholeBudgetIsHeldAlone) {
  Reservations r(100);
  r.ask("small", 30);
  r.ask("huge", 250);
  r.ask("after", 1);
  EXPECT_EQ(r.order, (std::vector<std::string>{"small"}));
  r.drop("small");
  EXPECT_EQ(r.order, (std::vector<std::string>{"small", "huge"}));
  EXPECT_EQ(r.budget.held(), 250u);
  r.drop("huge");
  EXPECT_EQ(r.order, (std::vector<std::string>{"small", "huge", "after"}));
  // Alone from the start, too.
  r.drop("after");
  r.ask("huge again", 250);
  EXPECT_EQ(r.order.back(), "huge again");
}

TEST(MemoryBudget, ACancelledWaitGivesUpItsPlaceOrItsGrant) {
  Reservations r(100);
  r.ask("a", 100);
  r.ask("b", 50);
  r.ask("c", 60);
  r.tasks[1].abort();  // b leaves the queue: c is next
  r.loop.run();
  EXPECT_EQ(r.budget.waiting(), 1u);
  r.drop("a");
  EXPECT_EQ(r.order, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(r.budget.held(), 60u);

  // Granted, but cancelled before the task took the grant: the bytes go back.
  r.ask("d", 50);
  r.ask("e", 40);
  r.grants[2].second.reset();  // c's room: d and e are granted, their tasks woken on the loop's next turn
  EXPECT_EQ(r.budget.held(), 90u);
  r.tasks[3].abort();
  r.loop.run();
  EXPECT_EQ(r.order, (std::vector<std::string>{"a", "c", "e"}));
  EXPECT_EQ(r.budget.held(), 40u);
}

// Jobs on the pool that hold their grants while they run, given back from the pool threads.
TEST(MemoryBudget, JobsSideBySideNeverHoldMoreThanTheBudget) {
  test_support::Loop loop;
  MemoryBudget budget(100);
  constexpr int jobs = 8;
  std::atomic<int> running{0}, most{0}, ended{0};
  std::counting_semaphore<jobs> go(0);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < jobs; ++i) {
    tasks.push_back(spawn(loop.executor(), [&, i]() -> Task<void> {
      auto reserving = budget.reserve(i == 3 ? 100 : 40);  // the fourth needs the whole budget
      auto grant = co_await std::move(reserving);
      auto job = [&, grant = std::move(grant)] {
        const int now = running.fetch_add(int(grant.bytes())) + int(grant.bytes());
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        go.acquire();
        running.fetch_sub(int(grant.bytes()));
      };
      auto done = co_await spawn_blocking(std::move(job));
      EXPECT_TRUE(done.has_value());
      ++ended;
    }));
  }
  const auto run_until = [&](auto done) {
    while (!done()) {
      loop.run();
      std::this_thread::yield();
    }
  };
  // One job ends at a time, once every job granted room is running (and one that ended has given
  // its room back).
  for (int i = 0; i < jobs; ++i) {
    run_until([&] { return ended.load() == i && running.load() > 0 && std::size_t(running.load()) == budget.held(); });
    EXPECT_LE(budget.held(), 100u);
    go.release();
  }
  run_until([&] { return ended.load() == jobs; });
  EXPECT_EQ(most.load(), 100);
  EXPECT_EQ(budget.held(), 0u);
}

// Room given back on the pool while the loop asks for more: every reservation is granted in the
// end, none left waiting while nothing is held. (The fault this guards against leaves the loop
// waiting for ever.)
TEST(MemoryBudget, ReservationsRacingTheRoomGivenBackAreAllGranted) {
  boost::asio::io_context context;
  MemoryBudget budget(100);
  constexpr int count = 2000;
  auto all = block_on(context, [&]() -> Task<int> {
    int done = 0;
    std::vector<JoinHandle<void>> jobs;
    for (int i = 0; i < count; ++i) {
      auto reserving = budget.reserve(60);  // one at a time: each waits for the one before
      auto grant = co_await std::move(reserving);
      auto job = [grant = std::move(grant)] {};
      jobs.push_back(spawn(context.get_executor(), [job = std::move(job), &done]() mutable -> Task<void> {
        auto running = spawn_blocking(std::move(job));
        auto ran = co_await std::move(running);
        if (ran) ++done;
      }));
    }
    for (auto& handle : jobs) {
      auto joining = handle.join();
      co_await std::move(joining);
    }
    auto reserving = budget.reserve(100);  // granted once the last job's room is back
    auto everything = co_await std::move(reserving);
    co_return done;
  }());
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, count);
  EXPECT_EQ(budget.held(), 0u);
}

TEST(MemoryBudget, AFailingJobGivesItsBytesBack) {
  boost::asio::io_context context;
  MemoryBudget budget(100);
  auto failing = block_on(context, [&]() -> Task<std::string> {
    auto reserving = budget.reserve(80);
    auto grant = co_await std::move(reserving);
    auto job = [grant = std::move(grant)]() -> int { throw std::runtime_error("corrupt picture"); };
    auto done = co_await spawn_blocking(std::move(job));
    co_return done ? std::string("no failure") : done.error();
  }());
  ASSERT_TRUE(failing.has_value());
  EXPECT_EQ(*failing, "corrupt picture");
  EXPECT_EQ(budget.held(), 0u);
  auto next = block_on(context, [&]() -> Task<std::size_t> {
    auto reserving = budget.reserve(80);
    auto grant = co_await std::move(reserving);
    co_return budget.held();
  }());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 80u);
}

}  // namespace
}  // namespace platform::runtime
