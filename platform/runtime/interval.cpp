#include "platform/runtime/interval.hpp"

namespace platform::runtime {

Interval::Interval(Clock& clock, Duration period) : Interval(clock, clock.steady_now(), period) {}

Interval::Interval(Clock& clock, SteadyTime start, Duration period)
    : clock_(&clock), next_(start), period_(period > Duration::zero() ? period : Duration(1)) {}

Task<SteadyTime> Interval::tick() {
  co_await sleep_until(*clock_, next_);
  // The next tick is due one period after this one was due, not after now: late ticks catch up.
  const SteadyTime due = next_;
  next_ += period_;
  co_return due;
}

std::optional<Interval::select_type> Interval::try_select() {
  if (clock_->steady_now() < next_) return std::nullopt;
  const SteadyTime due = next_;
  next_ += period_;
  return due;
}

void Interval::watch(detail::WaitLink& link) { clock_->wake_at(next_, link); }

}  // namespace platform::runtime
