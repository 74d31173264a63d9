/*
 * Checks the day range for group credentials, the in-memory cache that holds them and the texts of
 * its errors. Calendar times are turned into Unix seconds for comparison, and the cache is filled
 * with plain ints in place of credentials.
 */
#include "service/groups/credentials.hpp"

#include <gtest/gtest.h>

namespace brenik {
namespace {

using namespace std::chrono;

sys_seconds at(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s);
}
std::int64_t unix_of(sys_seconds t) { return t.time_since_epoch().count(); }

TEST(GroupCredentials, DayRange) {
  struct Case {
    sys_seconds now;
    sys_seconds start;
    sys_seconds end;
  };
  // The range runs from UTC midnight of the current day to midnight seven days on, whatever the
  // hour. From 28 February 2024 it ends on 6 March because of the leap day; the other cases cross
  // a year's end and start at the epoch.
  for (const Case& c : {Case{at(2024, 2, 28, 10), at(2024, 2, 28), at(2024, 3, 6)},
                        Case{at(2024, 2, 28, 23, 59, 59), at(2024, 2, 28), at(2024, 3, 6)},
                        Case{at(2024, 2, 29), at(2024, 2, 29), at(2024, 3, 7)},
                        Case{at(2025, 12, 28, 17), at(2025, 12, 28), at(2026, 1, 4)},
                        Case{at(1970, 1, 1), at(1970, 1, 1), at(1970, 1, 8)}}) {
    auto [start, end] = group_credential_days(c.now);
    EXPECT_EQ(start, unix_of(c.start));
    EXPECT_EQ(end, unix_of(c.end));
    EXPECT_EQ(end - start, 604800);
  }
}

TEST(GroupCredentials, CacheHoldsTheLastFetchOnly) {
  BasicMemoryCredentialsCache<int> cache;
  // A day that is not held reads as a null pointer inside a successful result, not as an error.
  EXPECT_EQ(*cache.get(86400), nullptr);
  ASSERT_TRUE(cache.write({{86400, 1}, {172800, 2}}));
  EXPECT_EQ(**cache.get(86400), 1);
  EXPECT_EQ(**cache.get(172800), 2);
  EXPECT_EQ(*cache.get(5), nullptr);
  ASSERT_TRUE(cache.write({{259200, 3}}));
  EXPECT_EQ(*cache.get(86400), nullptr);
  EXPECT_EQ(**cache.get(259200), 3);
  // Writing an empty map clears the cache.
  ASSERT_TRUE(cache.write({}));
  EXPECT_EQ(*cache.get(259200), nullptr);
}

TEST(GroupCredentials, CacheErrorTexts) {
  EXPECT_EQ((CredentialsCacheError{CredentialsCacheError::Kind::ReadError, "gone"}).text(),
            "failed to read values from cache: gone");
  auto e = CredentialsCacheError{CredentialsCacheError::Kind::WriteError, "full"}.to_service_error();
  EXPECT_EQ(e.kind(), ServiceErrorKind::CredentialsCacheError);
  EXPECT_EQ(e.text(), "failed to write values from cache: full");
}

}  // namespace
}  // namespace brenik
