/*
 * Holds the untemplated half of task spawning. An abort records a flag and emits cancellation;
 * when an exception ends the task, that flag decides between cancelled and panicked, and panics go
 * to one process-wide hook. Sets share ownership of the task states and prune finished ones.
 */
#include "platform/runtime/spawn.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>

#include "platform/runtime/blocking.hpp"

namespace platform::runtime {

std::string JoinError::text() const {
  if (kind == Kind::cancelled) return "task was cancelled";
  return "task panicked: " + message;
}

namespace {
std::function<void(std::string_view)>& panic_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}
}  // namespace

void set_task_panic_hook(std::function<void(std::string_view message)> hook) { panic_hook() = std::move(hook); }

namespace detail {

void report_panic(const JoinError& error) {
  if (error.kind == JoinError::Kind::panicked && panic_hook()) panic_hook()(error.message);
}

void TaskCore::abort() {
  if (finished || abort_requested) return;
  abort_requested = true;
  // Before its first run the task is not connected to anything yet; it sees the flag when it starts.
  if (started) signal.emit(boost::asio::cancellation_type::terminal);
}

JoinError TaskCore::classify(std::exception_ptr error) const {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    // Both conditions count: operation_aborted without an abort request is a panic, and so is any
    // other error after one.
    if (abort_requested && e.code() == boost::asio::error::operation_aborted) {
      return JoinError{JoinError::Kind::cancelled, {}};
    }
    return JoinError{JoinError::Kind::panicked, e.what()};
  } catch (...) {
    return JoinError{JoinError::Kind::panicked, current_exception_text()};
  }
}

}  // namespace detail

void TaskSet::abort_all() {
  // Aborting only asks, so tasks still unwinding stay in the set and in `size()`.
  for (auto& task : tasks_) task->abort();
  forget_finished();
}

std::size_t TaskSet::size() const {
  // Finished tasks linger until the next prune: three held with one finished gives 2.
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const auto& task) { return !task->finished; }));
}

void TaskSet::forget_finished() {
  std::erase_if(tasks_, [](const auto& task) { return task->finished; });
}

}  // namespace platform::runtime
