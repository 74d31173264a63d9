#pragma once
// The one bound on the times a peer sends. On the wire a time is an unsigned 64-bit count of
// milliseconds since the Unix epoch (an envelope's, a message's, the message that an edit, a
// deletion, a reaction, a quote or a receipt names), while the program holds time as the system
// clock does: a signed 64-bit count of nanoseconds, which ends on 11 April 2262. So a time a peer
// sends is taken only from the epoch to that end, wherever it is read; past it, it names no
// moment the program can hold, and converting it would overflow. Within it, whatever the time
// becomes further on fits: a nanosecond time, a signed 64-bit column of either database, a date
// on the screen, the difference of two such times.

#include <chrono>
#include <cstdint>
#include <type_traits>

namespace platform::base {

// The last whole millisecond that the system clock holds: 2262-04-11 23:47:16.854 UTC.
inline constexpr std::int64_t clock_limit_ms = 9'223'372'036'854;

static_assert(std::is_same_v<std::chrono::system_clock::duration, std::chrono::nanoseconds>);
static_assert(std::chrono::floor<std::chrono::milliseconds>(std::chrono::nanoseconds::max()).count() == clock_limit_ms);

// Whether milliseconds since the epoch, on either side of it, fit the system clock.
constexpr bool clock_holds_ms(std::int64_t ms) { return ms >= -clock_limit_ms && ms <= clock_limit_ms; }

// Whether a time a peer sends is one the program takes (from the epoch to the clock's end).
constexpr bool peer_time_fits(std::uint64_t ms) { return ms <= static_cast<std::uint64_t>(clock_limit_ms); }

}  // namespace platform::base
