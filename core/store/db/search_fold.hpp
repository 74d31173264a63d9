#pragma once
// The SQL functions of search: unicode_lower(text), the search folding (the full Unicode
// lower-case mapping) inside SQLite, whose own lower() folds ASCII letters only; and
// search_contains(text, word), whether the folded text (NULL: none) holds the folded word.

#include <expected>

#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Registers both functions on the connection unless they are there already.
std::expected<void, platform::sqlite::Error> ensure_search_fold_function(platform::sqlite::Connection& connection);

}  // namespace ovla::core
