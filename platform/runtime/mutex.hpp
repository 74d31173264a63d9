#pragma once
// An async mutex for tasks on the loop: tasks that wait for it get it in the order they asked
// (FIFO); the lock is handed straight to the next waiter on unlock, so late-comers cannot jump the
// queue. Holding a guard across a co_await is what this mutex is for; plain data shared by tasks on
// the one loop thread needs no lock at all.
//
//   auto guard = co_await mutex.lock();
//   ...                                       // unlocked when `guard` goes out of scope

#include <memory>
#include <optional>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

namespace detail {
struct MutexState {
  explicit MutexState(Executor executor) : executor(std::move(executor)) {}
  Executor executor;
  bool locked = false;
  WaitList waiters;
  void unlock();
};
}  // namespace detail

// Holds the lock; unlocks when destroyed or on `unlock()`. Move-only.
class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept : state_(std::move(other.state_)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard() { unlock(); }

  void unlock();

 private:
  friend class Mutex;
  explicit MutexGuard(std::shared_ptr<detail::MutexState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::MutexState> state_;
};

class Mutex {
 public:
  explicit Mutex(Executor executor);
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits for the lock (FIFO). A cancelled wait gives up its place in the queue.
  Task<MutexGuard> lock();
  // The lock when it is free and nobody waits for it.
  std::optional<MutexGuard> try_lock();
  bool is_locked() const { return state_->locked; }

 private:
  std::shared_ptr<detail::MutexState> state_;
};

}  // namespace platform::runtime
