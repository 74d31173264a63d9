/*
 * Table tests for parsing, ordering and formatting versions, and for the release record that joins
 * a version to a signed number. Each row pairs an input with the expected value, nullopt meaning
 * rejection, and a failure prints the input text.
 */
#include "app/versions/version.hpp"

#include <gtest/gtest.h>

namespace ovla::app {
namespace {

// Outer spaces, one lowercase v and leading zeros are accepted; exactly three plain numbers are
// required, each fitting in 64 bits.
TEST(Version, Parse) {
  const std::pair<std::string, std::optional<Version>> cases[] = {
      {"2.3.4", Version{2, 3, 4}},
      {"v2.3.4", Version{2, 3, 4}},
      {" v2.3.4 ", Version{2, 3, 4}},
      {"02.03.04", Version{2, 3, 4}},
      {"18446744073709551615.0.1", Version{18446744073709551615ull, 0, 1}},
      {"18446744073709551616.0.1", std::nullopt},  // over 64 bits
      {"V2.3.4", std::nullopt},
      {"v 2.3.4", std::nullopt},
      {"2.3.4-beta", std::nullopt},
      {"2.3.4+1", std::nullopt},
      {"+2.3.4", std::nullopt},
      {"0..7", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(version_parse(text), version) << text;
  // Formatting drops the prefix and the leading zeros.
  EXPECT_EQ(version_fmt(*version_parse("v00.10.2")), "0.10.2");
}

// Parts compare as numbers from the left, so 0.10.0 beats 0.9.9, and equal versions are not newer.
TEST(Version, Order) {
  EXPECT_TRUE(version_newer({0, 10, 0}, {0, 9, 9}));
  EXPECT_TRUE(version_newer({1, 0, 0}, {0, 99, 99}));
  EXPECT_FALSE(version_newer({2, 3, 4}, {2, 3, 4}));
  EXPECT_FALSE(version_newer({2, 3, 3}, {2, 3, 4}));
}

// Extra spaces before the number are allowed, but a leading space fails here although
// version_parse accepts one.
TEST(Version, LatestReleaseRecord) {
  const std::pair<std::string, std::optional<Release>> cases[] = {
      {"2.3.5 100", Release{{2, 3, 5}, 100}},
      {"2.3.5  -5", Release{{2, 3, 5}, -5}},
      {"1.4.0 +600", Release{{1, 4, 0}, 600}},
      {"2.3.5", std::nullopt},
      {"2.3.5 ", std::nullopt},
      {"2.3.5 12x", std::nullopt},
      {"2.3.5 word", std::nullopt},
      {" 2.3.5 5", std::nullopt},
      {"1.4 600", std::nullopt},
      {"1.4.0 -", std::nullopt},
  };
  for (const auto& [text, release] : cases) EXPECT_EQ(latest_release_parse(text), release) << text;
  // A negative number must survive the round trip through text.
  const Release release{{1, 4, 0}, -42};
  EXPECT_EQ(latest_release_fmt(release), "1.4.0 -42");
  EXPECT_EQ(latest_release_parse(latest_release_fmt(release)), release);
}

// Both ends of the 64-bit range parse, and one past the maximum is rejected rather than wrapped.
TEST(Version, SignedDecimal) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"600", 600},
      {"+600", 600},
      {"-600", -600},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"600x", std::nullopt},
      {"+-1", std::nullopt},
      {" 600", std::nullopt},  // the caller trims
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(signed_decimal_parse(text), value) << text;
}

}  // namespace
}  // namespace ovla::app
