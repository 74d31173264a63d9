/*
 * Checks the wording of disappearing-message timers in each form: compact, in full, as a mark with
 * a clock symbol, and as a notice naming who changed the setting.
 */
#include "app/ui/text/expire_timer.hpp"

#include <gtest/gtest.h>

namespace ovla::app::ui {
namespace {

TEST(ExpireTimerText, WritesEachLengthCompactAndInFull) {
  struct Case {
    std::uint32_t seconds;
    std::string_view compact;
    std::string_view full;
  };
  // Rounding is to the nearest unit, halves up: 90 seconds is 1.5 minutes and gives 2, 89 gives 1.
  // The largest 32-bit value is about 7101.5 weeks, just under the half, and gives 7101.
  const Case cases[] = {
      {0, "", "Off"},
      {1, "1s", "1 second"},
      {30, "30s", "30 seconds"},
      {300, "5m", "5 minutes"},
      {3600, "1h", "1 hour"},
      {28800, "8h", "8 hours"},
      {86400, "1d", "1 day"},
      {604800, "1w", "1 week"},
      {2419200, "4w", "4 weeks"},
      // Lengths the list doesn't offer (another client's): the largest unit, rounded.
      {90, "2m", "2 minutes"},
      {89, "1m", "1 minute"},
      {5400, "2h", "2 hours"},
      {172800, "2d", "2 days"},
      {4294967295u, "7101w", "7101 weeks"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expire_timer_compact(c.seconds), c.compact) << c.seconds;
    EXPECT_EQ(expire_timer_full(c.seconds), c.full) << c.seconds;
    // Zero gives an empty mark, without the clock symbol.
    EXPECT_EQ(expire_timer_mark(c.seconds), c.seconds == 0 ? "" : "\u23F1 " + std::string(c.compact)) << c.seconds;
  }
}

TEST(ExpireTimerText, TheNoticeSaysWhoSetItOrTurnedItOff) {
  EXPECT_EQ(expire_timer_notice("Ana", 604800), "Ana set disappearing messages to 1 week");
  EXPECT_EQ(expire_timer_notice("You", 300), "You set disappearing messages to 5 minutes");
  // Zero selects another sentence instead of inserting "Off".
  EXPECT_EQ(expire_timer_notice("Ana", 0), "Ana turned off disappearing messages");
  EXPECT_EQ(expire_timer_notice("You", 0), "You turned off disappearing messages");
}

}  // namespace
}  // namespace ovla::app::ui
