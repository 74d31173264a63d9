#pragma once
// Spawning tasks on the loop, joining and aborting them.
//
//   auto handle = spawn(executor, fetch_profile(id));
//   ...
//   handle.abort();                                   // cancels at the task's next await
//   std::expected<Profile, JoinError> r = co_await handle.join();
//
// A dropped JoinHandle detaches: the task runs on. A TaskSet aborts the tasks it holds when it is
// dropped (they unwind the next time the loop runs).
//
// Mind coroutine lifetimes: `spawn(ex, [x] () -> Task<void> { ... }())` lets the lambda, and with it
// `x`, die while the task still runs. Hand over the lambda itself instead, `spawn(ex, [x] () ->
// Task<void> { ... })`: the task keeps it alive until it ends.

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cassert>
#include <concepts>
#include <exception>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

// Why a joined task produced no value.
struct JoinError {
  enum class Kind {
    cancelled,  // aborted through its handle or its TaskSet
    panicked,   // an exception escaped the task; `message` holds what it said
  };
  Kind kind = Kind::cancelled;
  std::string message;

  // "task was cancelled" or "task panicked: <message>".
  std::string text() const;

  friend bool operator==(const JoinError&, const JoinError&) = default;
};

// An exception escaping a task is a bug. Besides reaching the task's joiner as `panicked`, it is
// reported here (the program's crash path installs the hook; by default nothing happens). Set it
// before the loop runs; it is called on the loop thread with the exception's text.
void set_task_panic_hook(std::function<void(std::string_view message)> hook);

namespace detail {

void report_panic(const JoinError& error);

// What the handle, the set and the running task share.
struct TaskCore {
  boost::asio::cancellation_signal signal;
  bool started = false;
  bool abort_requested = false;
  bool finished = false;
  WaitList joiners;

  void abort();
  // Turns the exception that ended the task into a JoinError.
  JoinError classify(std::exception_ptr error) const;
};

template <typename T>
struct TaskState : TaskCore {
  std::optional<std::expected<T, JoinError>> result;
};

template <typename T>
Task<void> run_task(std::shared_ptr<TaskState<T>> state, Task<T> task) {
  state->started = true;
  if (state->abort_requested) {
    // Aborted before it first ran: the task body never starts.
    state->result.emplace(std::unexpect, JoinError{JoinError::Kind::cancelled, {}});
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        state->result.emplace();
      } else {
        state->result.emplace(co_await std::move(task));
      }
    } catch (...) {
      state->result.emplace(std::unexpect, state->classify(std::current_exception()));
      report_panic(state->result->error());
    }
    // Asio's spawn machinery may still await after this; a cancellation left standing would make
    // that throw out of the loop.
    co_await boost::asio::this_coro::reset_cancellation_state();
  }
  state->finished = true;
  state->joiners.wake_all();
}

// The completion handler of a spawned task. It carries the task's cancellation slot itself rather
// than through bind_cancellation_slot: with no associated executor, Asio delivers `abort()` to the
// task at once instead of dispatching it, so an abort always comes before anything done after it.
struct TaskCompletion {
  std::shared_ptr<TaskCore> core;

  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return core->signal.slot(); }

  void operator()(std::exception_ptr) const {}
};

}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;

  // Asks the task to stop: it is cancelled at its next await (every awaitable of the kit and Asio's
  // own operations honour this), even when what it waits for arrives right after the abort. A task
  // that finishes before reaching an await keeps its result. Loop thread only.
  void abort() {
    if (state_) state_->abort();
  }

  bool is_finished() const { return state_ && state_->finished; }

  // Waits for the task and hands out its outcome. Join a task once; the wait itself can be cancelled.
  Task<std::expected<T, JoinError>> join() {
    assert(state_ && "join on an empty JoinHandle");
    auto state = state_;
    auto executor = co_await boost::asio::this_coro::executor;
    while (!state->finished) co_await detail::wait_in(state->joiners, executor);
    assert(state->result && "a JoinHandle is joined once");
    auto result = std::move(*state->result);
    state->result.reset();
    co_return result;
  }

 private:
  template <typename U>
  friend JoinHandle<U> spawn(const Executor& executor, Task<U> task);
  template <typename U>
  friend std::expected<U, JoinError> block_on(boost::asio::io_context& context, Task<U> task);
  friend class TaskSet;

  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on `executor`; it first runs when the loop next picks up work (never inline).
template <typename T>
JoinHandle<T> spawn(const Executor& executor, Task<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  boost::asio::co_spawn(executor, detail::run_task<T>(state, std::move(task)), detail::TaskCompletion{state});
  return JoinHandle<T>(std::move(state));
}

namespace detail {

template <typename F>
using TaskResultOf = typename std::invoke_result_t<F&>::value_type;

template <typename F>
concept TaskFactory = requires(F& f) {
  { f() } -> std::same_as<Task<typename std::invoke_result_t<F&>::value_type>>;
};

// Runs the task that `make_task` returns while keeping `make_task` (and so a lambda's captures)
// alive in this frame.
template <typename F>
Task<TaskResultOf<F>> call_keeping(F make_task) {
  co_return co_await make_task();
}

}  // namespace detail

// Starts the task that `make_task()` returns, keeping `make_task` alive until the task ends.
template <detail::TaskFactory F>
JoinHandle<detail::TaskResultOf<F>> spawn(const Executor& executor, F make_task) {
  return spawn(executor, detail::call_keeping(std::move(make_task)));
}

// Tasks that belong together and must not outlive their owner: dropping the set aborts every task
// it still holds. Unfinished tasks are also reachable through the returned handles.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  TaskSet(TaskSet&&) = default;
  TaskSet& operator=(TaskSet&&) = delete;
  ~TaskSet() { abort_all(); }

  template <typename T>
  JoinHandle<T> spawn(const Executor& executor, Task<T> task) {
    forget_finished();
    auto handle = runtime::spawn(executor, std::move(task));
    tasks_.push_back(handle.state_);
    return handle;
  }

  template <detail::TaskFactory F>
  JoinHandle<detail::TaskResultOf<F>> spawn(const Executor& executor, F make_task) {
    return spawn(executor, detail::call_keeping(std::move(make_task)));
  }

  // Aborts every task of the set that has not finished yet.
  void abort_all();
  // The number of tasks of the set that have not finished yet.
  std::size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  void forget_finished();
  std::vector<std::shared_ptr<detail::TaskCore>> tasks_;
};

// Runs the loop of `context` on the calling thread until `task` has finished, and returns its
// outcome: the entry of a program or of a test. Other tasks run meanwhile; those still unfinished
// when it returns stay on the context. Reports `cancelled` when the context was stopped first.
template <typename T>
std::expected<T, JoinError> block_on(boost::asio::io_context& context, Task<T> task) {
  // The task keeps the loop busy once spawned. Restarting only after that: another thread letting
  // go of the last work it kept here (a worker that has just posted its result) may stop the loop
  // for want of work at any moment before.
  auto handle = spawn(context.get_executor(), std::move(task));
  if (context.stopped()) context.restart();
  while (!handle.is_finished()) {
    if (context.run_one() == 0) break;
  }
  if (!handle.is_finished()) return std::unexpected(JoinError{JoinError::Kind::cancelled, {}});
  return std::move(*handle.state_->result);
}

}  // namespace platform::runtime
