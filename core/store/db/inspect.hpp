#pragma once
// Reads which profile a history database belongs to, on a connection that is already open.

#include <expected>

#include "core/store/profile.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Empty without tables; Unmarked (not empty) without an app_state table; Marked with the
// "profile" row's value; otherwise Unmarked, empty when app_state, recipients, conversations and
// messages hold no rows. Writes nothing.
std::expected<DatabaseClass, platform::sqlite::Error> database_inspect(platform::sqlite::Connection& connection);

}  // namespace ovla::core
