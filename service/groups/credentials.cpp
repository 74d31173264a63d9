/*
 * Computes the range of days for group credentials by rounding a clock time down to its UTC day.
 */
#include "service/groups/credentials.hpp"

namespace brenik {

std::pair<std::int64_t, std::int64_t> group_credential_days(std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const sys_days today = floor<days>(now);
  const sys_days later = today + days(7);
  // Widened before multiplying, so the seconds don't overflow a narrower day count.
  const auto seconds_of = [](sys_days d) { return static_cast<std::int64_t>(d.time_since_epoch().count()) * 86400; };
  return {seconds_of(today), seconds_of(later)};
}

std::pair<std::int64_t, std::int64_t> group_credential_days() {
  return group_credential_days(std::chrono::system_clock::now());
}

}  // namespace brenik
