#pragma once
// The SQL function unicode_lower(text): the search folding (the full Unicode lower-case mapping)
// inside SQLite, whose own lower() folds ASCII letters only.

#include <expected>

#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Registers unicode_lower on the connection unless it is there already.
std::expected<void, platform::sqlite::Error> ensure_search_fold_function(platform::sqlite::Connection& connection);

}  // namespace ovla::core
