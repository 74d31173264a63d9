#pragma once
// The injectable clock: system time for timestamps and steady time for timers. Code that waits takes
// a `Clock&`, so tests can hand it a `ManualClock` and move time by hand instead of sleeping.
//
//   co_await sleep_for(clock, std::chrono::seconds(5));

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/runtime/detail/waiter.hpp"
#include "platform/runtime/task.hpp"

namespace platform::runtime {

using SteadyTime = detail::SteadyTime;
using SystemTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time. Safe from any thread.
  virtual SystemTime system_now() const = 0;
  // Monotonic time, for deadlines and intervals. Safe from any thread.
  virtual SteadyTime steady_now() const = 0;

  // Milliseconds since the Unix epoch: the timestamps of messages and receipts.
  std::int64_t unix_millis() const;

  // Wakes the waiter of `link` once steady time reaches `deadline` (at once when it already has).
  // The link unregisters itself when destroyed. Loop thread only; this is what `sleep_until`,
  // `Interval` and `select` build on.
  virtual void wake_at(SteadyTime deadline, detail::WaitLink& link) = 0;
};

// The operating system's clocks, with one Asio timer on `executor` serving every sleeper.
class RealClock final : public Clock {
 public:
  explicit RealClock(Executor executor);
  ~RealClock() override;
  RealClock(const RealClock&) = delete;
  RealClock& operator=(const RealClock&) = delete;

  SystemTime system_now() const override;
  SteadyTime steady_now() const override;
  void wake_at(SteadyTime deadline, detail::WaitLink& link) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A clock that only moves when told to: for tests. Sleepers whose deadline `advance` passes are
// woken (in deadline order); run the loop afterwards to let them go on.
class ManualClock final : public Clock {
 public:
  // Starts at the given instants; steady time starts at an arbitrary fixed point by default.
  explicit ManualClock(SystemTime system_start = SystemTime{},
                       SteadyTime steady_start = SteadyTime{} + std::chrono::hours(1));

  SystemTime system_now() const override { return system_; }
  SteadyTime steady_now() const override { return steady_; }
  void wake_at(SteadyTime deadline, detail::WaitLink& link) override;

  // Moves both clocks forward by `by` and wakes the sleepers that are due.
  void advance(Duration by);
  // Sets the wall clock alone (it may jump back; steady time never does).
  void set_system(SystemTime now) { system_ = now; }
  // The earliest deadline of a sleeper, if any: lets a test jump straight to it.
  std::optional<SteadyTime> next_deadline() const;

 private:
  SystemTime system_;
  SteadyTime steady_;
  detail::WaitList sleepers_;
};

// Waits until `clock` reaches `deadline`. Honours cancellation.
Task<void> sleep_until(Clock& clock, SteadyTime deadline);
// Waits for `duration` of `clock`'s steady time. Honours cancellation.
Task<void> sleep_for(Clock& clock, Duration duration);

}  // namespace platform::runtime
