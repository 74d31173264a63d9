#pragma once
// Runs blocking work (files, processes, heavy crypto) on a thread pool and awaits its result on
// the loop, which never blocks meanwhile.
//
//   std::expected<std::string, std::string> text =
//       co_await spawn_blocking([path] { return read_whole_file(path); });
//
// An exception escaping the job becomes the error: its what() text. Cancelling the awaiting task
// stops the wait at once; the job itself cannot be interrupted and runs to its end, and its result
// is dropped.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

// The process-wide pool for blocking work, started on first use.
boost::asio::thread_pool& blocking_pool();

namespace detail {

// The failure text of the exception being handled.
std::string current_exception_text();

template <typename R>
struct BlockingState {
  std::optional<std::expected<R, std::string>> result;
  WaitList waiters;
};

template <typename F, typename R = std::invoke_result_t<F&>>
std::expected<R, std::string> run_catching(F& job) {
  try {
    if constexpr (std::is_void_v<R>) {
      std::invoke(job);
      return {};
    } else {
      return std::invoke(job);
    }
  } catch (...) {
    return std::unexpected(current_exception_text());
  }
}

}  // namespace detail

template <typename F>
  requires std::is_invocable_v<std::decay_t<F>&>
Task<std::expected<std::invoke_result_t<std::decay_t<F>&>, std::string>> spawn_blocking(F&& job) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto loop = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<detail::BlockingState<R>>();
  boost::asio::post(blocking_pool(), [state, loop, job = std::decay_t<F>(std::forward<F>(job)),
                                      work = boost::asio::make_work_guard(loop)]() mutable {
    auto result = detail::run_catching(job);
    boost::asio::post(loop, [state, result = std::move(result)]() mutable {
      state->result.emplace(std::move(result));
      state->waiters.wake_all();
    });
  });
  while (!state->result) co_await detail::wait_in(state->waiters, loop);
  co_return std::move(*state->result);
}

}  // namespace platform::runtime
