#pragma once
// The SQL functions of search: search_fold(text), the search folding of a stored text (ASCII
// letters lower-cased, as both stores compare; SQLite's own lower() does the same only while it is
// built without ICU); and search_contains(text, word), whether the folded text (NULL: none) holds
// the folded word.

#include <expected>

#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Registers both functions on the connection unless they are there already.
std::expected<void, platform::sqlite::Error> ensure_search_fold_function(platform::sqlite::Connection& connection);

}  // namespace ovla::core
