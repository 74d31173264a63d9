/*
 * Turns levels into their printed names and text into a filter, each through a small constant
 * table.
 */
#include "platform/log/level.hpp"

#include <array>

namespace platform::log {

std::string_view level_name(Level level) {
  static constexpr std::array<std::string_view, 5> names{"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
  // The enum value is the index, so `names` must keep the order of Level: Warn is 3 and gives
  // "WARN".
  return names[static_cast<std::size_t>(level)];
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> names{{
      {"trace", LevelFilter::Trace},
      {"debug", LevelFilter::Debug},
      {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},
      {"error", LevelFilter::Error},
      {"off", LevelFilter::Off},
  }};
  for (const auto& [name, filter] : names) {
    if (text.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      char c = text[i];
      // Only ASCII capitals are folded, whatever the locale, so the table must stay in lower case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == name[i];
    }
    if (same) return filter;
  }
  return std::nullopt;
}

}  // namespace platform::log
