#pragma once
// Strict reading of the service's JSON bodies: keys compared exactly, unknown keys skipped, each
// key of a record at most once, nothing but white space after the value, and a record's array
// form (its values in declared order) accepted too.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brenik::json {

using Json = nlohmann::json;

// Parses one JSON value. Objects that held a key twice are marked so record readers refuse them.
std::expected<Json, std::string> parse(std::string_view text);

// The keys of an object that appeared more than once (empty when none).
std::vector<std::string> duplicate_keys(const Json& object);
// The marker key added to objects with duplicate keys; map readers skip it. (Split so the hex
// escape ends at 0x01 instead of swallowing the "d".) A body that sends the marker itself has it
// replaced by the parser's own list, so the marker always holds a list of texts.
inline constexpr std::string_view duplicate_marker =
    "\x01"
    "duplicates";

// Reads a record: `fields` names its members in declared order. On success `values[i]` points at
// member i (nullptr when absent). An array of exactly fields.size() values counts as the record.
std::expected<void, std::string> record(const Json& value, std::string_view type_name,
                                        std::initializer_list<std::string_view> fields,
                                        std::vector<const Json*>& values);

std::expected<std::uint64_t, std::string> unsigned_of(const Json& value, std::uint64_t max, std::string_view what);
std::expected<std::string, std::string> string_of(const Json& value, std::string_view what);

// Writes a text as a JSON string (UTF-8 passed through, control characters escaped).
std::string quote(std::string_view text);

}  // namespace brenik::json
