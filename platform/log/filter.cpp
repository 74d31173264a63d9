/*
 * Parses a directive list and decides from it which events are logged. Parsing leaves the
 * directives sorted with the longest target first, and the lookup relies on that order to stop at
 * its first match. A value that cannot be used falls back to the info level instead of failing.
 */
#include "platform/log/filter.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/text/utf8.hpp"

namespace platform::log {

namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::none_of(target.begin(), target.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '=' || c == '[' || c == ']' || c == '{' || c == '}';
  });
}

}  // namespace

std::string FilterError::text() const { return "invalid log directive \"" + directive + "\""; }

Filter::Filter(LevelFilter level) { directives_.push_back({{}, level}); }

std::expected<Filter, FilterError> Filter::parse(std::string_view directives) {
  Filter filter(LevelFilter::Info);
  std::vector<Directive> parsed;
  std::size_t start = 0;
  // The bound includes the size itself so that the piece after a trailing comma is still visited.
  // The last piece sets start to size + 1, which ends the loop before substr could throw.
  while (start <= directives.size()) {
    const std::size_t comma = std::min(directives.find(',', start), directives.size());
    const std::string_view raw = directives.substr(start, comma - start);
    start = comma + 1;
    const std::string_view item = trim(raw);
    if (item.empty()) continue;

    const std::size_t equals = item.find('=');
    // Stays empty for a bare level, and an empty target is a prefix of every target. "=warn" does
    // not get this far, since an empty name before the sign is rejected.
    std::string_view target;
    std::string_view level_text = item;
    if (equals != std::string_view::npos) {
      target = trim(item.substr(0, equals));
      level_text = trim(item.substr(equals + 1));
      if (!valid_target(target)) return std::unexpected(FilterError{std::string(item)});
    }
    const std::optional<LevelFilter> level = parse_level_filter(level_text);
    if (!level) return std::unexpected(FilterError{std::string(item)});

    // A later directive for the same target replaces the earlier one.
    std::erase_if(parsed, [&](const Directive& d) { return d.target == target; });
    parsed.push_back({std::string(target), *level});
  }
  if (parsed.empty()) return filter;

  // With "warn,ovla=debug" the ovla directive moves to the front, so "ovla::config" gets debug and
  // "net" falls through to warn.
  std::stable_sort(parsed.begin(), parsed.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  filter.directives_ = std::move(parsed);
  return filter;
}

Filter Filter::from_value(std::optional<std::string_view> value) {
  if (!value || !text::utf8_valid(*value)) return Filter(LevelFilter::Info);
  auto parsed = parse(*value);
  return parsed ? std::move(*parsed) : Filter(LevelFilter::Info);
}

Filter Filter::from_env() {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* value = std::getenv(std::string(filter_variable).c_str());
  return from_value(value ? std::optional<std::string_view>(value) : std::nullopt);
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_)
    if (target.starts_with(d.target)) return passes(level, d.level);
  return false;
}

LevelFilter Filter::max_level() const {
  LevelFilter most = LevelFilter::Off;
  // Lower values are more verbose and Off is the highest, so the minimum is the most verbose.
  for (const Directive& d : directives_) most = std::min(most, d.level);
  return most;
}

}  // namespace platform::log
