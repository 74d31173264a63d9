#pragma once
// A select source that is ready once the clock reaches a time: a timer for select() that reads
// the loop's Clock (a ManualClock in tests). Without a time it never becomes ready.

#include <optional>
#include <variant>

#include "platform/runtime/clock.hpp"

namespace platform::runtime {

struct Deadline {
  Clock* clock;
  std::optional<SteadyTime> at;

  using select_type = std::monostate;
  std::optional<select_type> try_select() {
    if (at && clock->steady_now() >= *at) return std::monostate{};
    return std::nullopt;
  }
  void watch(detail::WaitLink& link) {
    if (at) clock->wake_at(*at, link);
  }
};

}  // namespace platform::runtime
