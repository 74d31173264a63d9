#pragma once
// The client store's JSON records: the texts its readers give for values of the wrong type or
// range, record fields given as an object or as an array, UUID values, and the string writer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client-store/ids.hpp"

namespace quarnet::json_values {

using nlohmann::json;

// The reader's description of a value it found: "null", "boolean `true`", "integer `5`",
// "floating point `1.0`", "string \"x\"", "sequence" or "map".
std::string describe(const json& value);
// "invalid type: <description>, expected <expected>".
std::string type_error(const json& value, std::string_view expected);

// A non-negative integer up to `max`; `name` is the expectation in the error ("u32").
std::expected<std::uint64_t, std::string> unsigned_value(const json& value, std::uint64_t max, std::string_view name);
// A string or null.
std::expected<std::optional<std::string>, std::string> optional_string_value(const json& value);
// A string holding a UUID in any standard form.
std::expected<Uuid, std::string> uuid_value(const json& value);

// A record's field: its name, another name it may be given under (empty: none), and whether an
// object must hold it.
struct Field {
  std::string_view name;
  std::string_view alias;
  bool required = true;
};

// A record's fields, from an object (keys in any order, aliases, unknown keys skipped) or from an
// array of its values in declaration order. `minimum` is the array length that suffices.
std::expected<std::vector<const json*>, std::string> fields_of(const json& value, const std::vector<Field>& fields,
                                                               std::string_view record, std::size_t minimum);

}  // namespace quarnet::json_values
