#include "platform/runtime/detail/waiter.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>

namespace platform::runtime::detail {

// Keeps track of the waits pending on one io_context. Asio destroys the operations it knows about
// when the context shuts down; our waits are not among them, so without this a coroutine still
// waiting on a channel at shutdown would never be destroyed. Services shut down in reverse order
// of creation, so this runs before the scheduler drops its queue.
class WaiterRegistry : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit WaiterRegistry(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

  void add(Waiter& waiter) {
    waiter.registry_ = this;
    waiter.registry_prev_ = nullptr;
    waiter.registry_next_ = head_;
    if (head_) head_->registry_prev_ = &waiter;
    head_ = &waiter;
  }

  void remove(Waiter& waiter) {
    if (waiter.registry_prev_) {
      waiter.registry_prev_->registry_next_ = waiter.registry_next_;
    } else {
      head_ = waiter.registry_next_;
    }
    if (waiter.registry_next_) waiter.registry_next_->registry_prev_ = waiter.registry_prev_;
    waiter.registry_ = nullptr;
    waiter.registry_prev_ = waiter.registry_next_ = nullptr;
  }

  static WaiterRegistry& of(const boost::asio::any_io_executor& executor) {
    return boost::asio::use_service<WaiterRegistry>(boost::asio::query(executor, boost::asio::execution::context));
  }

 private:
  void shutdown() override {
    // Destroying a waiter's handler destroys (through the scheduler) the coroutine holding the
    // waiter, which may hold other waiters; take them one at a time from the front.
    while (head_) {
      Waiter* waiter = head_;
      remove(*waiter);
      waiter->abandon();
    }
  }

  Waiter* head_ = nullptr;
};

Waiter::~Waiter() {
  if (registry_) registry_->remove(*this);
}

bool Waiter::fire() {
  switch (state_) {
    case State::idle: state_ = State::fired; return true;
    case State::waiting:
      state_ = State::fired;
      deliver({});
      return true;
    case State::fired:
    case State::cancelled: return false;
  }
  return false;
}

void Waiter::start(Handler handler, boost::asio::cancellation_slot slot) {
  assert(state_ == State::idle || state_ == State::fired);
  // Not move assignment: in Boost 1.81 it recurses without end (it copies from an lvalue).
  handler_.swap(handler);
  if (state_ == State::fired) {
    deliver({});
    return;
  }
  state_ = State::waiting;
  if (slot.is_connected()) {
    slot_ = slot;
    slot.template emplace<CancelHandler>(CancelHandler{this});
  }
  WaiterRegistry::of(executor_).add(*this);
}

void Waiter::cancel() {
  if (state_ != State::waiting) return;
  state_ = State::cancelled;
  deliver(boost::asio::error::operation_aborted);
}

void Waiter::deliver(boost::system::error_code ec) {
  if (registry_) registry_->remove(*this);
  auto handler = std::move(handler_);
  auto slot = std::exchange(slot_, boost::asio::cancellation_slot());
  // Never resume inline: the waker may be in the middle of changing the state the waiter looks at.
  // The slot is cleared here rather than in the cancellation handler, which must not destroy itself.
  // The final dispatch runs the handler on its own executor (at once when that is this loop).
  boost::asio::post(executor_, [handler = std::move(handler), slot, ec]() mutable {
    if (slot.is_connected()) slot.clear();
    auto executor = boost::asio::get_associated_executor(handler);
    boost::asio::dispatch(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  });
}

void Waiter::abandon() {
  state_ = State::cancelled;
  auto slot = std::exchange(slot_, boost::asio::cancellation_slot());
  if (slot.is_connected()) slot.clear();
  auto handler = std::move(handler_);
  // `handler` goes out of scope here, taking the suspended coroutine with it; `this` may be gone.
}

void WaitLink::unlink() {
  if (list_) list_->remove(*this);
}

WaitList::~WaitList() {
  while (head_) pop_front();
}

void WaitList::push_back(WaitLink& link) {
  assert(!link.linked());
  link.list_ = this;
  link.prev_ = tail_;
  link.next_ = nullptr;
  if (tail_) {
    tail_->next_ = &link;
  } else {
    head_ = &link;
  }
  tail_ = &link;
}

void WaitList::insert_by_deadline(WaitLink& link) {
  assert(!link.linked());
  WaitLink* after = tail_;
  while (after && after->deadline > link.deadline) after = after->prev_;
  link.list_ = this;
  link.prev_ = after;
  link.next_ = after ? after->next_ : head_;
  if (link.next_) {
    link.next_->prev_ = &link;
  } else {
    tail_ = &link;
  }
  if (after) {
    after->next_ = &link;
  } else {
    head_ = &link;
  }
}

void WaitList::remove(WaitLink& link) {
  if (link.prev_) {
    link.prev_->next_ = link.next_;
  } else {
    head_ = link.next_;
  }
  if (link.next_) {
    link.next_->prev_ = link.prev_;
  } else {
    tail_ = link.prev_;
  }
  link.list_ = nullptr;
  link.prev_ = link.next_ = nullptr;
}

WaitLink* WaitList::pop_front() {
  WaitLink* link = head_;
  if (link) remove(*link);
  return link;
}

bool WaitList::wake_one() {
  while (WaitLink* link = pop_front()) {
    if (link->waiter_ && link->waiter_->fire()) return true;
  }
  return false;
}

void WaitList::wake_all() {
  while (WaitLink* link = pop_front()) {
    if (link->waiter_) link->waiter_->fire();
  }
}

void WaitList::wake_due(SteadyTime now) {
  while (head_ && head_->deadline <= now) {
    WaitLink* link = pop_front();
    if (link->waiter_) link->waiter_->fire();
  }
}

Task<void> wait_in(WaitList& list, Executor executor) {
  Waiter waiter(std::move(executor));
  WaitLink link(waiter);
  list.push_back(link);
  co_await waiter.async_wait(boost::asio::use_awaitable);
}

}  // namespace platform::runtime::detail
