#pragma once
// Event levels, from the most verbose to the most severe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// What a filter lets through: events at this level and above, or nothing (Off).
enum class LevelFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// True when `filter` lets events of `level` through.
constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}

// "trace", "debug", "info", "warn", "error" or "off", in any letter case.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace platform::log
