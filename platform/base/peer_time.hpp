#pragma once
// The bounds on the times a peer sends, in one place. Every such time is a count of milliseconds
// since the Unix epoch, and the program holds it so (never as a clock's nanoseconds, which end in
// 2262): a time is turned into a date or a clock's time only where one is needed, by code that
// knows that range.
//
// - An envelope's own times (when it was sent, when the service took it) are read as signed 64-bit
//   numbers and taken within about the years -262143 to 262142 of the proleptic Gregorian
//   calendar (the exact range below).
// - Every other time a peer names (a message's, an edit's, the message that an edit, a deletion, a
//   reaction, a quote or a receipt names) is an unsigned 64-bit number, and both databases keep it
//   as a signed 64-bit integer: one above that names nothing a store can hold.

#include <cstdint>
#include <limits>

namespace platform::base {

// The first and the last millisecond an envelope's times are taken at: -262144-12-31 00:00:00.000
// (counting a year 0) and 262142-12-31 23:59:59.999 UTC.
inline constexpr std::int64_t envelope_time_first_ms = -8'334'601'315'200'000;
inline constexpr std::int64_t envelope_time_last_ms = 8'210'266'876'799'999;

// Whether an envelope's time, read as a signed number, is one the program takes.
constexpr bool envelope_time_fits(std::int64_t ms) {
  return ms >= envelope_time_first_ms && ms <= envelope_time_last_ms;
}

// Whether any other time a peer names fits the stores' signed 64-bit integers.
constexpr bool peer_time_fits(std::uint64_t ms) {
  return ms <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace platform::base
