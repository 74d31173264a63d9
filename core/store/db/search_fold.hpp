#pragma once
// The SQL functions of search: search_fold(text), the search folding of a stored text (ASCII
// letters lower-cased, as both stores compare; SQLite's own lower() does the same only while it is
// built without ICU); and, with the folded words of a search given as one list (a line feed
// between two: no word holds one, words being split at white space), search_contains_all(words,
// text, ...), whether each word is held by one of the folded texts (NULL: none); and
// search_candidate(candidates, id), whether a message is among a search's candidates
// (search_index.hpp).

#include <expected>

#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Registers the functions on the connection unless they are there already.
std::expected<void, platform::sqlite::Error> ensure_search_fold_function(platform::sqlite::Connection& connection);

}  // namespace ovla::core
