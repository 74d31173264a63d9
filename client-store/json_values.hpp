#pragma once
// JSON values that several of the client store's records hold, read with the store's JSON reader.

#include "client-store/ids.hpp"
#include "platform/base/json_reader.hpp"

namespace quarnet::json_values {

// A UUID in any standard form, from a value read whole: a string, or else a type error expecting
// "a formatted UUID string". The error is not placed.
platform::base::json::Read<Uuid> uuid_of(const platform::base::json::AnyValue& value);
// The same, read where the reader stands.
platform::base::json::Read<Uuid> uuid_value(platform::base::json::Reader& reader);

}  // namespace quarnet::json_values
