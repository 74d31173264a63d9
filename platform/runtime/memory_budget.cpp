#include "platform/runtime/memory_budget.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/runtime/blocking.hpp"
#include "platform/runtime/detail/waiter.hpp"

namespace platform::runtime {

namespace detail {

// A reservation that waits. Whoever grants it (on any thread) marks it under the budget's lock and
// asks its loop to wake the task; the task, on the loop, finds the mark.
struct BudgetWaiter {
  BudgetWaiter(std::size_t bytes, std::shared_ptr<LoopGate> gate) : bytes(bytes), gate(std::move(gate)) {}
  const std::size_t bytes;
  const std::shared_ptr<LoopGate> gate;
  bool granted = false;  // under the budget's lock
  WaitList task;         // the loop's
};

struct BudgetState {
  explicit BudgetState(std::size_t total) : total(total) {}

  const std::size_t total;
  mutable std::mutex mutex;
  std::size_t held = 0;
  std::deque<std::shared_ptr<BudgetWaiter>> queue;

  // Under the lock: whether `bytes` may be held now beside what is.
  bool fits(std::size_t bytes) const { return held == 0 || (held <= total && bytes <= total - held); }

  // Under the lock: grants the waiters at the front while they fit; returns them, to be woken once
  // the lock is let go.
  std::vector<std::shared_ptr<BudgetWaiter>> grant_front() {
    std::vector<std::shared_ptr<BudgetWaiter>> granted;
    while (!queue.empty() && fits(queue.front()->bytes)) {
      held += queue.front()->bytes;
      queue.front()->granted = true;
      granted.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    return granted;
  }

  // Gives `bytes` back and grants whoever now fits.
  void give_back(std::size_t bytes) {
    std::vector<std::shared_ptr<BudgetWaiter>> granted;
    {
      std::lock_guard lock(mutex);
      held -= bytes;
      granted = grant_front();
    }
    wake(granted);
  }

  // A waiter that leaves before its task took the grant: out of the queue, or its bytes back.
  void leave(const std::shared_ptr<BudgetWaiter>& waiter) {
    std::vector<std::shared_ptr<BudgetWaiter>> granted;
    {
      std::lock_guard lock(mutex);
      if (waiter->granted) {
        held -= waiter->bytes;
      } else {
        queue.erase(std::find(queue.begin(), queue.end(), waiter));
      }
      granted = grant_front();
    }
    wake(granted);
  }

  static void wake(const std::vector<std::shared_ptr<BudgetWaiter>>& granted) {
    for (const auto& waiter : granted) waiter->gate->post([waiter] { waiter->task.wake_all(); });
  }
};

}  // namespace detail

MemoryGrant::MemoryGrant(std::shared_ptr<detail::BudgetState> state, std::size_t bytes)
    : state_(std::move(state)), bytes_(bytes) {}

MemoryGrant::MemoryGrant(MemoryGrant&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryGrant& MemoryGrant::operator=(MemoryGrant&& other) noexcept {
  release();
  state_ = std::move(other.state_);
  bytes_ = std::exchange(other.bytes_, 0);
  return *this;
}

void MemoryGrant::release() {
  if (auto state = std::move(state_)) state->give_back(std::exchange(bytes_, 0));
}

MemoryBudget::MemoryBudget(std::size_t total) : state_(std::make_shared<detail::BudgetState>(total)) {}

Task<MemoryGrant> MemoryBudget::reserve(std::size_t bytes) {
  auto state = state_;
  auto loop = co_await boost::asio::this_coro::executor;
  auto waiter = std::make_shared<detail::BudgetWaiter>(bytes, detail::loop_gate(loop));
  // Granted at once or queued under one lock: a grant given back in between would otherwise find
  // nobody to grant, and leave this one waiting for room that is free.
  bool at_once = false;
  {
    std::lock_guard lock(state->mutex);
    at_once = state->queue.empty() && state->fits(bytes);
    if (at_once) {
      state->held += bytes;
    } else {
      state->queue.push_back(waiter);
    }
  }
  if (at_once) co_return MemoryGrant(state, bytes);
  // Until the grant is taken, a wait that ends any other way (cancelled, or the task destroyed
  // with its loop) leaves the queue or gives the bytes back.
  struct Place {
    detail::BudgetState& state;
    const std::shared_ptr<detail::BudgetWaiter>& waiter;
    bool taken = false;
    ~Place() {
      if (!taken) state.leave(waiter);
    }
  } place{*state, waiter};
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (waiter->granted) break;
    }
    co_await detail::wait_in(waiter->task, loop);
  }
  place.taken = true;
  co_return MemoryGrant(state, bytes);
}

std::size_t MemoryBudget::total() const { return state_->total; }

std::size_t MemoryBudget::held() const {
  std::lock_guard lock(state_->mutex);
  return state_->held;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace platform::runtime
