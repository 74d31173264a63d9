/*
 * Turns JSON strings into UUIDs: uuid_value reads the next value whole and hands it to uuid_of,
 * which turns away anything but a string before parsing.
 */
#include "client-store/json_values.hpp"

namespace quarnet::json_values {

namespace json = platform::base::json;
using Fail = std::unexpected<json::ReadError>;

json::Read<Uuid> uuid_of(const json::AnyValue& value) {
  if (!value.string)
    return Fail(json::ReadError{"invalid type: " + value.description + ", expected a formatted UUID string"});
  if (auto uuid = uuid_parse_any(*value.string)) return *uuid;
  return Fail(
      json::ReadError{"UUID parsing failed: invalid UUID text of length " + std::to_string(value.string->size())});
}

json::Read<Uuid> uuid_value(json::Reader& reader) {
  auto value = reader.any();
  if (!value) return Fail(value.error());
  auto uuid = uuid_of(*value);
  // uuid_of has no reader, so its error gets its position only here.
  if (!uuid) return Fail(reader.placed(std::move(uuid.error())));
  return *uuid;
}

}  // namespace quarnet::json_values
