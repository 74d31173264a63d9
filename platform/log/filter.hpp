#pragma once
// The OVLA_LOG filter: comma-separated directives, each a level ("warn") or a target prefix with a
// level ("ovla_core::store=debug"). The directive with the longest target that is a prefix of an
// event's target decides; a bare level applies to every other target. Events that no directive
// matches are not written. Levels are trace, debug, info, warn, error and off, in any letter case;
// blanks around directives, targets and levels are ignored, and so are empty directives.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/level.hpp"

namespace platform::log {

// The environment variable read by Filter::from_env.
inline constexpr std::string_view filter_variable = "OVLA_LOG";
// The filter used when the variable is unset or does not parse.
inline constexpr std::string_view default_filter = "info";

// A directive that does not parse; text() is "invalid log directive \"…\"".
struct FilterError {
  std::string directive;
  std::string text() const;
};

class Filter {
 public:
  // A filter that lets through everything at `level` and above.
  explicit Filter(LevelFilter level = LevelFilter::Info);

  // Parses a directive list. A list without any directive (empty, or only commas) is the
  // default filter, "info".
  static std::expected<Filter, FilterError> parse(std::string_view directives);

  // The filter for a value of OVLA_LOG: absent, ill-formed UTF-8 or any directive that does not
  // parse gives the default filter "info" (silently: the whole value is dropped).
  static Filter from_value(std::optional<std::string_view> value);

  // from_value with the current value of OVLA_LOG.
  static Filter from_env();

  bool enabled(Level level, std::string_view target) const;

  // The most verbose level any directive lets through (Off when none does).
  LevelFilter max_level() const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    LevelFilter level;
  };
  std::vector<Directive> directives_;  // longest target first
};

}  // namespace platform::log
