#include "client-store/json_values.hpp"

namespace quarnet::json_values {

using Fail = std::unexpected<std::string>;

std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case json::value_t::string: return "string " + value.dump();
    case json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string type_error(const json& value, std::string_view expected) {
  return "invalid type: " + describe(value) + ", expected " + std::string(expected);
}

std::expected<std::uint64_t, std::string> unsigned_value(const json& value, std::uint64_t max, std::string_view name) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > max)
      return Fail("invalid value: " + describe(value) + ", expected " + std::string(name));
    return value.get<std::uint64_t>();
  }
  if (value.is_number_integer()) return Fail("invalid value: " + describe(value) + ", expected " + std::string(name));
  return Fail(type_error(value, name));
}

std::expected<std::optional<std::string>, std::string> optional_string_value(const json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  if (!value.is_string()) return Fail(type_error(value, "a string"));
  return std::optional<std::string>(value.get<std::string>());
}

std::expected<Uuid, std::string> uuid_value(const json& value) {
  if (!value.is_string()) return Fail(type_error(value, "a formatted UUID string"));
  const std::string text = value.get<std::string>();
  if (auto uuid = uuid_parse_any(text)) return *uuid;
  return Fail("UUID parsing failed: invalid UUID text of length " + std::to_string(text.size()));
}

std::expected<std::vector<const json*>, std::string> fields_of(const json& value, const std::vector<Field>& fields,
                                                               std::string_view record, std::size_t minimum) {
  std::vector<const json*> out(fields.size(), nullptr);
  if (value.is_array()) {
    if (value.size() < minimum) {
      return Fail("invalid length " + std::to_string(value.size()) + ", expected struct " + std::string(record) +
                  " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
    }
    if (value.size() > fields.size()) return Fail("trailing characters");
    for (std::size_t i = 0; i < value.size(); ++i) out[i] = &value[i];
    return out;
  }
  if (!value.is_object()) return Fail(type_error(value, "struct " + std::string(record)));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = value.find(std::string(fields[i].name));
    if (it != value.end()) out[i] = &*it;
    if (!fields[i].alias.empty()) {
      auto alias = value.find(std::string(fields[i].alias));
      if (alias != value.end()) {
        if (out[i]) return Fail("duplicate field `" + std::string(fields[i].name) + "`");
        out[i] = &*alias;
      }
    }
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !out[i]) return Fail("missing field `" + std::string(fields[i].name) + "`");
  }
  return out;
}

}  // namespace quarnet::json_values
