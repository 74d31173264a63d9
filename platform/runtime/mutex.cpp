#include "platform/runtime/mutex.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace platform::runtime {

void detail::MutexState::unlock() {
  // Hand the lock straight to the oldest waiter; only when nobody waits does it become free.
  if (!waiters.wake_one()) locked = false;
}

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  unlock();
  state_ = std::move(other.state_);
  return *this;
}

void MutexGuard::unlock() {
  if (auto state = std::move(state_)) state->unlock();
}

Mutex::Mutex(Executor executor) : state_(std::make_shared<detail::MutexState>(std::move(executor))) {}

Task<MutexGuard> Mutex::lock() {
  auto state = state_;
  if (!state->locked) {
    state->locked = true;
    co_return MutexGuard(state);
  }
  detail::Waiter waiter(state->executor);
  detail::WaitLink link(waiter);
  state->waiters.push_back(link);
  try {
    co_await waiter.async_wait(boost::asio::use_awaitable);
  } catch (...) {
    // Cancelled after the lock was already handed to us: pass it on rather than lose it.
    if (waiter.fired()) state->unlock();
    throw;
  }
  co_return MutexGuard(state);
}

std::optional<MutexGuard> Mutex::try_lock() {
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return MutexGuard(state_);
}

}  // namespace platform::runtime
