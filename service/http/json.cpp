/*
 * Turns text into a JSON tree and reads typed values out of it, reporting failures as texts. parse
 * notes repeated keys while the parser runs and stores them in the object under a marker key,
 * because the finished tree holds one value per key and no longer shows the repeat. record then
 * looks up that list through duplicate_keys before it hands out pointers to the members, which
 * unsigned_of and string_of can convert.
 */
#include "service/http/json.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "platform/base/head.hpp"

namespace brenik::json {

std::expected<Json, std::string> parse(std::string_view text) {
  // seen and dups are stacks with one entry per open object, so the same key in a nested object
  // does not count as a repeat.
  std::vector<std::set<std::string>> seen;
  std::vector<std::vector<std::string>> dups;
  std::string last_key;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        dups.emplace_back();
        break;
      case Json::parse_event_t::key: {
        std::string key = parsed.get<std::string>();
        // The marker is ours to write: a body that names it gets it overwritten at the object's end.
        if (!seen.back().insert(key).second || key == duplicate_marker) dups.back().push_back(key);
        break;
      }
      case Json::parse_event_t::object_end:
        // The object is complete at this point, so the marker can be added: {"a":1,"a":2,"a":3}
        // gets the list ["a","a"], one entry for each repeat.
        if (!dups.back().empty()) parsed[std::string(duplicate_marker)] = dups.back();
        seen.pop_back();
        dups.pop_back();
        break;
      default: break;
    }
    // Returning true keeps the value; false would make the parser drop it.
    return true;
  };
  try {
    // The last two arguments make errors throw, to be caught below, and make comments in the text
    // an error.
    auto parsed = Json::parse(text.begin(), text.end(), callback, true, false);
    // The parser takes a NUL byte for the end of the text, so what follows one would pass unread.
    // JSON holds none (not even inside a string, where it must be escaped): one is refused.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
      const std::string_view before = text.substr(0, nul);
      const auto line_start = before.rfind('\n');
      const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
      const std::size_t column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
      return std::unexpected(fmt::format("trailing characters at line {} column {}", line, column));
    }
    return parsed;
  } catch (const Json::exception& e) {
    // The parser's words may quote what it read (a whole long string): their head.
    return std::unexpected(platform::base::text_head(e.what()));
  }
}

std::vector<std::string> duplicate_keys(const Json& object) {
  if (!object.is_object()) return {};
  auto it = object.find(std::string(duplicate_marker));
  if (it == object.end() || !it->is_array()) return {};
  std::vector<std::string> keys;
  for (const auto& key : *it)
    if (key.is_string()) keys.push_back(key.get<std::string>());
  return keys;
}

std::expected<void, std::string> record(const Json& value, std::string_view type_name,
                                        std::initializer_list<std::string_view> fields,
                                        std::vector<const Json*>& values) {
  // Clears whatever an earlier call left, so nullptr reliably means absent. The pointers set below
  // lead into value, which must outlive them and stay unchanged.
  values.assign(fields.size(), nullptr);
  if (value.is_array()) {
    if (value.size() != fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", value.size(),
                                         type_name, fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) values[i] = &value[i];
    return {};
  }
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", value.type_name(), type_name));
  auto dups = duplicate_keys(value);
  // Only repeats of the record's own fields are refused; a repeated unknown key is skipped like
  // any other unknown key.
  for (const auto& key : dups)
    for (auto f : fields)
      if (f == key) return std::unexpected(fmt::format("duplicate field `{}`", key));
  std::size_t i = 0;
  for (auto f : fields) {
    auto it = value.find(std::string(f));
    // A member that is present but null gets a pointer to a JSON null, so callers can tell it from
    // an absent one.
    if (it != value.end()) values[i] = &*it;
    ++i;
  }
  return {};
}

std::expected<std::uint64_t, std::string> unsigned_of(const Json& value, std::uint64_t max, std::string_view what) {
  // Unsigned values are accepted before the sign test, since one of 2^63 or more would look
  // negative as int64. Negative numbers and fractions, even 1.0, are refused as the wrong type.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
    return std::unexpected(
        fmt::format("invalid type: {}, expected an unsigned integer for `{}`", value.type_name(), what));
  std::uint64_t n = value.get<std::uint64_t>();
  // The bound is inclusive: with a max of 255, 255 passes and 256 fails.
  if (n > max) return std::unexpected(fmt::format("invalid value: integer `{}`, out of range for `{}`", n, what));
  return n;
}

std::expected<std::string, std::string> string_of(const Json& value, std::string_view what) {
  if (!value.is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", value.type_name(), what));
  return value.get<std::string>();
}

std::string quote(std::string_view text) {
  // Compact output that includes the quotes. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default would throw.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace brenik::json
