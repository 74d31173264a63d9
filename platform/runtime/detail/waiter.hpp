#pragma once
// The one wait primitive every awaitable of the kit is built from.
//
// A `Waiter` is a one-shot event that one coroutine awaits and anybody on the loop thread fires.
// `WaitLink`s put a waiter into the `WaitList`s of the things it waits for (a channel, a mutex, a
// clock); a `select` links one waiter into several lists at once. Links unlink themselves when they
// are destroyed, so a wait that ends by cancellation or by an exception leaves nothing behind.
//
// Waits honour Asio cancellation: a cancelled wait completes with `operation_aborted`, which an
// awaiting coroutine sees as an exception. Pending waits are known to the io_context, so destroying
// the context destroys the coroutines still waiting on the kit instead of leaking them.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/system/error_code.hpp>

#include "platform/runtime/task.hpp"

#include <chrono>
#include <cstddef>
#include <utility>

namespace platform::runtime::detail {

using SteadyTime = std::chrono::steady_clock::time_point;

class WaiterRegistry;

class Waiter {
 public:
  explicit Waiter(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // Fires the waiter: a pending wait completes successfully (posted, never inline), a wait that
  // has not started yet completes as soon as it starts. Returns false when the waiter had already
  // fired or its wait was cancelled, so a queue can pass the wake-up on to the next waiter.
  bool fire();

  // True once `fire` has succeeded.
  bool fired() const { return state_ == State::fired; }

  // Waits until the waiter fires. Completion signature: void(boost::system::error_code).
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          start(Handler(std::move(handler)), slot);
        },
        token);
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  enum class State { idle, waiting, fired, cancelled };
  friend class WaiterRegistry;

  struct CancelHandler {
    Waiter* waiter;
    void operator()(boost::asio::cancellation_type type) {
      if (type != boost::asio::cancellation_type::none) waiter->cancel();
    }
  };

  void start(Handler handler, boost::asio::cancellation_slot slot);
  void cancel();
  void deliver(boost::system::error_code ec);
  void abandon();  // io_context shutdown: destroy the waiting coroutine without resuming it

  boost::asio::any_io_executor executor_;
  State state_ = State::idle;
  Handler handler_;
  boost::asio::cancellation_slot slot_;
  WaiterRegistry* registry_ = nullptr;
  Waiter* registry_prev_ = nullptr;
  Waiter* registry_next_ = nullptr;
};

class WaitList;

// A waiter's place in one WaitList. Unlinks itself when destroyed.
class WaitLink {
 public:
  WaitLink() = default;
  explicit WaitLink(Waiter& waiter) : waiter_(&waiter) {}
  WaitLink(const WaitLink&) = delete;
  WaitLink& operator=(const WaitLink&) = delete;
  ~WaitLink() { unlink(); }

  void set_waiter(Waiter& waiter) { waiter_ = &waiter; }
  Waiter* waiter() const { return waiter_; }
  bool linked() const { return list_ != nullptr; }
  void unlink();

  // Only used by deadline-ordered lists (the clocks).
  SteadyTime deadline{};

 private:
  friend class WaitList;
  Waiter* waiter_ = nullptr;
  WaitList* list_ = nullptr;
  WaitLink* prev_ = nullptr;
  WaitLink* next_ = nullptr;
};

// An intrusive list of waiters, oldest first. Waking unlinks the link before firing its waiter.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  ~WaitList();  // detaches the remaining links; their waiters are not fired

  bool empty() const { return head_ == nullptr; }
  const WaitLink* front() const { return head_; }

  void push_back(WaitLink& link);
  // Inserts ordered by `link.deadline`, after links with the same deadline.
  void insert_by_deadline(WaitLink& link);

  // Wakes the oldest waiter that can still be woken; false when there was none.
  bool wake_one();
  // Wakes every waiter in the list.
  void wake_all();
  // Wakes the waiters at the front whose deadline is not after `now` (deadline-ordered lists).
  void wake_due(SteadyTime now);

 private:
  friend class WaitLink;
  void remove(WaitLink& link);
  WaitLink* pop_front();

  WaitLink* head_ = nullptr;
  WaitLink* tail_ = nullptr;
};

// Waits in `list` until it wakes this task (or the task is cancelled). The executor is the
// fallback for resuming; normally the awaiting coroutine's own executor is used.
Task<void> wait_in(WaitList& list, Executor executor);

}  // namespace platform::runtime::detail
