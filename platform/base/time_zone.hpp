#pragma once
// A time zone as the program reads it: the offset from UTC at an instant. The local zone is the C
// library's (TZ, else /etc/localtime), read on its first use, and only that one zone: nothing
// walks the whole zone database to find it.

#include <chrono>

#include <date/date.h>

namespace platform::base {

class TimeZone {
 public:
  virtual ~TimeZone() = default;
  // The offset from UTC in force at `instant`.
  virtual std::chrono::seconds utc_offset(std::chrono::sys_seconds instant) const = 0;

  template <class Duration>
  date::local_time<Duration> to_local(std::chrono::time_point<std::chrono::system_clock, Duration> instant) const {
    const auto offset = utc_offset(std::chrono::floor<std::chrono::seconds>(instant));
    return date::local_time<Duration>{instant.time_since_epoch() + offset};
  }
};

// The process's local zone.
class LocalTimeZone final : public TimeZone {
 public:
  std::chrono::seconds utc_offset(std::chrono::sys_seconds instant) const override;
};

// The one local zone of the process.
const TimeZone& local_time_zone();

}  // namespace platform::base
