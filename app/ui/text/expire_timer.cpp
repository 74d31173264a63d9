/*
 * Writes a timer length as a count of one unit, in short or long form. The unit and the rounded
 * count come from measure, and each public function deals with 0 itself before that, since 0 means
 * the timer is off.
 */
#include "app/ui/text/expire_timer.hpp"

#include <utility>

namespace ovla::app::ui {
namespace {

struct Unit {
  std::uint32_t seconds;
  std::string_view compact;
  std::string_view one;
  std::string_view many;
};

// Must stay sorted from largest to smallest, because measure takes the first unit that fits.
constexpr std::array<Unit, 5> units{{
    {604800, "w", "week", "weeks"},
    {86400, "d", "day", "days"},
    {3600, "h", "hour", "hours"},
    {60, "m", "minute", "minutes"},
    {1, "s", "second", "seconds"},
}};

// The largest unit the length reaches, and how many of it, rounded to the nearest.
std::pair<const Unit*, std::uint64_t> measure(std::uint32_t seconds) {
  for (const Unit& unit : units) {
    // Adding half a unit rounds to the nearest: 90 gives (90 + 30) / 60 = 2 minutes. The sum is
    // 64-bit so that lengths near the 32-bit limit don't wrap. A count isn't carried into the next
    // unit: 3599 gives 60 minutes.
    if (seconds >= unit.seconds) return {&unit, (std::uint64_t{seconds} + unit.seconds / 2) / unit.seconds};
  }
  return {&units.back(), seconds};
}

}  // namespace

std::string expire_timer_compact(std::uint32_t seconds) {
  if (seconds == 0) return {};
  const auto [unit, count] = measure(seconds);
  return std::to_string(count) + std::string(unit->compact);
}

std::string expire_timer_mark(std::uint32_t seconds) {
  if (seconds == 0) return {};
  return "\u23F1 " + expire_timer_compact(seconds);
}

std::string expire_timer_full(std::uint32_t seconds) {
  if (seconds == 0) return "Off";
  const auto [unit, count] = measure(seconds);
  // The rounded count picks the word, so 89 seconds read "1 minute".
  return std::to_string(count) + " " + std::string(count == 1 ? unit->one : unit->many);
}

std::string expire_timer_notice(std::string_view who, std::uint32_t seconds) {
  std::string text(who);
  if (seconds == 0) return text + " turned off disappearing messages";
  return text + " set disappearing messages to " + expire_timer_full(seconds);
}

}  // namespace ovla::app::ui
