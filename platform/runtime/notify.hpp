#pragma once
// A single-permit notifier: wakes one waiting task, or, with nobody waiting, leaves one permit that
// the next `notified()` takes at once. Several notifications without a waiter still leave only one
// permit.

#include <memory>
#include <optional>
#include <variant>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

class Notify {
 public:
  explicit Notify(Executor executor);
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Safe from any thread: the notification is handed to the loop (at once when called on the loop
  // thread itself). The Notify must outlive the calls made from other threads.
  void notify_one();

  // Waits for a permit and takes it.
  Task<void> notified();

  // As a source of `select`: takes the permit when there is one.
  using select_type = std::monostate;
  std::optional<select_type> try_select();
  void watch(detail::WaitLink& link);
  // Called by a select that won on another source: a permit still here wakes the next waiter.
  void pass_on();

 private:
  struct State {
    explicit State(Executor executor) : executor(std::move(executor)) {}
    Executor executor;
    bool permit = false;
    detail::WaitList waiters;
  };
  std::shared_ptr<State> state_;
};

}  // namespace platform::runtime
