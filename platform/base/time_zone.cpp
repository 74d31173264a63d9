#include "platform/base/time_zone.hpp"

#include <ctime>

namespace platform::base {

std::chrono::seconds LocalTimeZone::utc_offset(std::chrono::sys_seconds instant) const {
  const std::time_t t = static_cast<std::time_t>(instant.time_since_epoch().count());
  std::tm local{};
  // Beyond what the C library can represent the offset is taken as none.
  if (::localtime_r(&t, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

const TimeZone& local_time_zone() {
  static const LocalTimeZone zone;
  return zone;
}

}  // namespace platform::base
