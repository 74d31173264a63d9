#pragma once
// How a disappearing-messages timer is written: compact for the list and the header ("1w"), in
// full for the notices and the choices ("1 week"), and the notice a change of it makes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ovla::app::ui {

// The timers offered when setting one, in seconds (0: off), in the order the list shows them.
inline constexpr std::array<std::uint32_t, 8> expire_timer_choices{0, 30, 300, 3600, 28800, 86400, 604800, 2419200};

// "30s", "5m", "1h", "8h", "1d", "1w", "4w"; another length in the largest unit it reaches,
// rounded to the nearest whole one ("90s" is "2m"). Empty for 0.
std::string expire_timer_compact(std::uint32_t seconds);

// The mark of a conversation with a timer, as the list and the header show it: "⏱ 1w". Empty for 0.
std::string expire_timer_mark(std::uint32_t seconds);

// "30 seconds", "5 minutes", "1 hour", …, "4 weeks", by the same rule; "Off" for 0.
std::string expire_timer_full(std::uint32_t seconds);

// "Ana set disappearing messages to 1 week" / "You turned off disappearing messages": `who` is the
// name of whoever changed it ("You" for the account).
std::string expire_timer_notice(std::string_view who, std::uint32_t seconds);

}  // namespace ovla::app::ui
