/*
 * Keeps sleeping coroutines in a list sorted by deadline and wakes those whose time has come.
 * sleep_until links a waiter of its own into the clock through wake_at and then suspends; the real
 * clock wakes it from an Asio timer, the manual one from advance(). Both compare deadlines with
 * steady time, so a change of the wall clock does not disturb sleepers.
 */
#include "platform/runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::runtime {

std::int64_t Clock::unix_millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(system_now().time_since_epoch()).count();
}

// All sleepers of a RealClock, in deadline order, behind one Asio timer armed for the earliest.
struct RealClock::State : std::enable_shared_from_this<RealClock::State> {
  explicit State(Executor executor) : timer(std::move(executor)) {}

  boost::asio::steady_timer timer;
  detail::WaitList sleepers;
  SteadyTime armed_for = SteadyTime::max();

  void arm() {
    if (sleepers.empty()) {
      armed_for = SteadyTime::max();
      return;
    }
    const SteadyTime earliest = sleepers.front()->deadline;
    if (earliest == armed_for) return;
    armed_for = earliest;
    timer.expires_at(earliest);  // cancels a wait for a later deadline
    // The weak pointer keeps a pending wait from prolonging the life of the state.
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      // Moving the expiry aborts the previous wait; treating that as an expiry would re-arm, abort
      // the new wait and repeat without end.
      if (ec == boost::asio::error::operation_aborted) return;
      if (auto state = weak.lock()) state->expired();
    });
  }

  void expired() {
    armed_for = SteadyTime::max();
    sleepers.wake_due(std::chrono::steady_clock::now());
    arm();
  }
};

RealClock::RealClock(Executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

RealClock::~RealClock() { state_->timer.cancel(); }

SystemTime RealClock::system_now() const { return std::chrono::system_clock::now(); }

SteadyTime RealClock::steady_now() const { return std::chrono::steady_clock::now(); }

void RealClock::wake_at(SteadyTime deadline, detail::WaitLink& link) {
  link.deadline = deadline;
  state_->sleepers.insert_by_deadline(link);
  if (deadline <= steady_now()) {
    state_->sleepers.wake_due(steady_now());
    return;
  }
  // With the timer set for 10 s, a deadline of 12 s leaves it alone, since expired() re-arms for
  // the next sleeper; one of 8 s moves it forward.
  if (deadline < state_->armed_for) state_->arm();
}

ManualClock::ManualClock(SystemTime system_start, SteadyTime steady_start)
    : system_(system_start), steady_(steady_start) {}

void ManualClock::wake_at(SteadyTime deadline, detail::WaitLink& link) {
  link.deadline = deadline;
  sleepers_.insert_by_deadline(link);
  sleepers_.wake_due(steady_);
}

void ManualClock::advance(Duration by) {
  steady_ += by;
  system_ += std::chrono::duration_cast<SystemTime::duration>(by);
  sleepers_.wake_due(steady_);
}

std::optional<SteadyTime> ManualClock::next_deadline() const {
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.front()->deadline;
}

Task<void> sleep_until(Clock& clock, SteadyTime deadline) {
  if (clock.steady_now() >= deadline) co_return;
  detail::Waiter waiter(co_await boost::asio::this_coro::executor);
  // Declared after the waiter so that it is destroyed first, leaving the clock's list while the
  // waiter still exists.
  detail::WaitLink link(waiter);
  clock.wake_at(deadline, link);
  co_await waiter.async_wait(boost::asio::use_awaitable);
}

Task<void> sleep_for(Clock& clock, Duration duration) { co_await sleep_until(clock, clock.steady_now() + duration); }

}  // namespace platform::runtime
