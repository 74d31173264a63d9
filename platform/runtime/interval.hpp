#pragma once
// A periodic tick against the injectable clock. The first tick is due at the start; after that one
// every `period`. Ticks missed while the task was busy are not skipped: they are delivered back to
// back until the interval has caught up.

#include <optional>

#include "platform/runtime/clock.hpp"

namespace platform::runtime {

class Interval {
 public:
  // First tick at once.
  Interval(Clock& clock, Duration period);
  // First tick at `start`.
  Interval(Clock& clock, SteadyTime start, Duration period);

  // Waits for the next tick and returns the instant it was due.
  Task<SteadyTime> tick();

  Duration period() const { return period_; }

  // As a source of `select`: the due tick, if one is due.
  using select_type = SteadyTime;
  std::optional<select_type> try_select();
  void watch(detail::WaitLink& link);

 private:
  Clock* clock_;
  SteadyTime next_;
  Duration period_;
};

}  // namespace platform::runtime
