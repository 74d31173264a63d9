#pragma once
// A task given a time limit.
//
//   std::optional<Profile> profile = co_await within(clock, 10s, fetch_profile(id));
//   if (!profile) ...  // the limit came first; the fetch was aborted
//
// `within` awaits `task` as `co_await task` would (its value, or its exception rethrown), but for no
// longer than `limit` of `clock`'s steady time. When the limit comes first, the task is aborted and
// `within` returns at once, without waiting for the task to unwind: work that is slow to notice its
// abort cannot hold the caller past the limit. The task therefore runs as a task of its own and,
// like any spawned task, must own what it uses (see spawn.hpp). Aborting the caller aborts the task.

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

// What `within` gives back: the task's value, or nothing when the limit came first; for a task
// without a value, whether it ended in time.
template <typename T>
using WithinResult = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;

namespace detail {

template <typename T>
struct WithinState {
  bool ended = false;
  std::exception_ptr error;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
  WaitList waiting;  // the `within` that awaits the end
};

template <typename T>
Task<void> run_within(std::shared_ptr<WithinState<T>> state, Task<T> task) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      state->value = true;
    } else {
      state->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    state->error = std::current_exception();
  }
  state->ended = true;
  state->waiting.wake_all();
}

// Aborts the task when `within` leaves early: at the limit, or when it is aborted itself.
struct AbortUnlessEnded {
  JoinHandle<void>& handle;
  ~AbortUnlessEnded() { handle.abort(); }
};

}  // namespace detail

template <typename T>
Task<WithinResult<T>> within(Clock& clock, Duration limit, Task<T> task) {
  auto state = std::make_shared<detail::WithinState<T>>();
  auto executor = co_await boost::asio::this_coro::executor;
  const SteadyTime due = clock.steady_now() + limit;
  JoinHandle<void> handle = spawn(executor, detail::run_within<T>(state, std::move(task)));
  detail::AbortUnlessEnded abort_guard{handle};
  while (!state->ended && clock.steady_now() < due) {
    detail::Waiter waiter(executor);
    detail::WaitLink on_end(waiter);
    detail::WaitLink on_limit(waiter);
    state->waiting.push_back(on_end);
    clock.wake_at(due, on_limit);
    auto waiting = waiter.async_wait(boost::asio::use_awaitable);
    co_await std::move(waiting);
  }
  if (!state->ended) co_return WithinResult<T>{};
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->value);
}

}  // namespace platform::runtime
