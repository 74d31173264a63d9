/*
 * Exercises Notify and Mutex from coroutines that the test spawns on a hand-driven loop. A run
 * lets the spawned tasks go on until they wait again, so the expectations between runs see a
 * settled state. One test uses a real second thread and block_on instead.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/runtime/mutex.hpp"
#include "platform/runtime/notify.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/tests/loop.hpp"

namespace platform::runtime {
namespace {

using test_support::Loop;

Task<void> count_notifications(Notify& notify, int& count) {
  for (;;) {
    co_await notify.notified();
    ++count;
  }
}

TEST(Notify, ManyNotificationsWithoutAWaiterLeaveOnePermit) {
  Loop loop;
  Notify notify(loop.executor());
  notify.notify_one();
  notify.notify_one();
  // With nobody waiting, the three calls leave one permit: the task started later counts to 1 and
  // waits, and the fourth call brings it to 2.
  notify.notify_one();
  loop.run();
  int count = 0;
  auto task = spawn(loop.executor(), count_notifications(notify, count));
  loop.run();
  EXPECT_EQ(count, 1);
  notify.notify_one();
  loop.run();
  EXPECT_EQ(count, 2);
  // The counting task has no end of its own; it is ended here, while notify and count still exist.
  task.abort();
  loop.run();
}

TEST(Notify, WakesTheLoopFromAnotherThread) {
  boost::asio::io_context context;
  Notify notify(context.get_executor());
  // The call may come before or after block_on starts to wait; a stored permit covers the first
  // order.
  std::thread other([&notify] { notify.notify_one(); });
  auto outcome = block_on(context, notify.notified());
  other.join();
  EXPECT_TRUE(outcome.has_value());
}

Task<void> hold_lock(Mutex& mutex, int id, std::vector<int>& order, Notify& release) {
  // The guard lives in the coroutine frame, so the lock is held until release wakes this task and
  // it ends.
  auto guard = co_await mutex.lock();
  order.push_back(id);
  co_await release.notified();
}

TEST(Mutex, WaitersGetTheLockInTheOrderTheyAsked) {
  Loop loop;
  Mutex mutex(loop.executor());
  Notify release(loop.executor());
  std::vector<int> order;
  std::vector<JoinHandle<void>> tasks;
  for (int id = 1; id <= 4; ++id) {
    tasks.push_back(spawn(loop.executor(), hold_lock(mutex, id, order, release)));
    // Running after each spawn makes the order of asking equal the order of the ids.
    loop.run();
  }
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_FALSE(mutex.try_lock().has_value());

  tasks[2].abort();  // task 3 leaves the queue
  loop.run();
  // Only the current holder waits on release, so each notification ends one holder and lets the
  // next in: 1 ends and 2 enters, 2 ends and 4 enters, 4 ends and the mutex is free.
  for (int i = 0; i < 3; ++i) {
    release.notify_one();
    loop.run();
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  EXPECT_FALSE(mutex.is_locked());
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(mutex.is_locked());
  guard->unlock();
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace platform::runtime
