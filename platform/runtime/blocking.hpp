#pragma once
// Runs blocking work (files, processes, heavy crypto) on a thread pool and awaits its result on
// the loop, which never blocks meanwhile.
//
//   auto read = [path] { return read_whole_file(path); };
//   std::expected<std::string, std::string> text = co_await spawn_blocking(std::move(read));
//
// Name the job before awaiting it: g++ 12 destroys a lambda with non-trivial captures twice when
// the lambda is written inside the co_await expression itself.
//
// An exception escaping the job becomes the error: its what() text. Cancelling the awaiting task
// stops the wait at once; the job itself cannot be interrupted and runs to its end, and its result
// is dropped. A job still running when the io_context is destroyed finishes on the pool; its result
// is dropped too.

#include <boost/asio/post.hpp>

#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

// Runs `job` on the process-wide pool for blocking work. The pool starts a thread only when a job
// finds none idle, up to one per core (at least four): most runs need two or three, and a thread
// made before it is needed costs the start-up its stack and its set-up. A job still queued when
// the program exits is dropped; one running is waited for.
void blocking_post(std::move_only_function<void()> job);

namespace detail {

// The failure text of the exception being handled.
std::string current_exception_text();

// Lets pool threads post back to a loop only while its io_context is alive: a job may outlive the
// task that waited for it, and the context may be gone by the time the job ends.
class LoopGate {
 public:
  explicit LoopGate(Executor loop) : loop_(std::move(loop)) {}

  template <typename F>
  void post(F&& handler) {
    std::lock_guard lock(mutex_);
    if (open_) boost::asio::post(loop_, std::forward<F>(handler));
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }

 private:
  std::mutex mutex_;
  bool open_ = true;
  Executor loop_;
};

// The gate of the io_context of `loop`; it closes when the context shuts down.
std::shared_ptr<LoopGate> loop_gate(const Executor& loop);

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

// `job` is taken by value: the coroutine may first run after the caller's temporaries are gone.
template <typename F>
requires std::is_invocable_v<F&> Task<std::expected<std::invoke_result_t<F&>, std::string>> spawn_blocking(F job) {
  using R = std::invoke_result_t<F&>;
  auto loop = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<detail::BlockingState<R>>();
  blocking_post(
      [state, gate = detail::loop_gate(loop), job = std::optional<F>(std::in_place, std::move(job))]() mutable {
        auto result = detail::run_catching(*job);
        // What the job holds (a memory grant, say) is given up before its result is reported, so that
        // whoever awaits the result finds it given up.
        job.reset();
        // Everything that belongs to the loop travels back with the result; the pool thread keeps only
        // the gate.
        gate->post([state = std::move(state), result = std::move(result)]() mutable {
          state->result.emplace(std::move(result));
          state->waiters.wake_all();
        });
      });
  while (!state->result) co_await detail::wait_in(state->waiters, loop);
  co_return std::move(*state->result);
}

// A job whose crash is part of its runner's business (decoding an image from outside, say): an
// exception escaping it fails the job as with spawn_blocking, and is first reported, on the pool
// thread, to the hook set here (the program's crash path installs one that logs it; by default
// nothing happens). Set it before the first contained job runs.
void set_contained_panic_hook(std::function<void(std::string_view message)> hook);
void report_contained_panic(std::string_view message);

template <typename F>
requires std::is_invocable_v<F&> Task<std::expected<std::invoke_result_t<F&>, std::string>> spawn_contained_blocking(
    F job) {
  using R = std::invoke_result_t<F&>;
  auto contained = [job = std::move(job)]() mutable -> R {
    try {
      return std::invoke(job);
    } catch (...) {
      report_contained_panic(detail::current_exception_text());
      throw;
    }
  };
  return spawn_blocking(std::move(contained));
}

}  // namespace platform::runtime
