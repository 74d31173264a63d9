/*
 * Checks the local zone's offsets in winter and summer under a fixed TZ rule, which a scoped
 * object sets for the whole process and later undoes.
 */
#include "platform/base/time_zone.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace platform::base {
namespace {

// Sets TZ for one test and puts the process's own back afterwards.
class ZoneFromTz {
 public:
  explicit ZoneFromTz(const char* tz) {
    // Copied before `setenv`, which may invalidate the pointer from `getenv`.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneFromTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimeZone, LocalZoneFollowsTzWithSummerTime) {
  using namespace std::chrono;
  // POSIX signs run westward, so `-1` means one hour ahead of UTC.
  const ZoneFromTz berlin_rules("CET-1CEST,M3.5.0,M10.5.0/3");
  const sys_seconds winter{seconds(1704067200)};  // 2024-01-01 00:00 UTC
  const sys_seconds summer{seconds(1715688000)};  // 2024-05-14 12:00 UTC
  EXPECT_EQ(local_time_zone().utc_offset(winter), hours(1));
  EXPECT_EQ(local_time_zone().utc_offset(summer), hours(2));
  // The odd 123 ms must survive, though the offset is looked up by whole seconds.
  const auto local = local_time_zone().to_local(sys_time<milliseconds>(milliseconds(1715688000123)));
  EXPECT_EQ(local.time_since_epoch(), milliseconds(1715688000123) + hours(2));
}

}  // namespace
}  // namespace platform::base
