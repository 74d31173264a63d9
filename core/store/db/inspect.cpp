/*
 * Classifies a database by up to three queries: which tables it has, whether app_state holds the
 * profile's mark, and whether the main tables hold rows. Each one runs only when those before it
 * left the class open. An SQLite error is returned as it is, so that a failed read is not taken
 * for an empty database.
 */
#include "core/store/db/inspect.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace ovla::core {

using platform::sqlite::Connection;
using platform::sqlite::Error;

std::expected<DatabaseClass, Error> database_inspect(Connection& connection) {
  // Uncached: the inspection connection lives for these statements only, and the store task
  // runs them once per claim.
  auto tables = connection.prepare_uncached("SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!tables) return std::unexpected(tables.error());
  std::vector<std::string> names;
  while (true) {
    auto row = tables->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    names.push_back(tables->read_text(0).value_or(""));
  }
  if (names.empty()) return DatabaseClass{DatabaseClass::Empty{}};
  // Must come before the mark is read: preparing a SELECT on a table that doesn't exist is an
  // error in SQLite.
  if (std::find(names.begin(), names.end(), "app_state") == names.end()) {
    return DatabaseClass{DatabaseClass::Unmarked{false}};
  }

  auto mark = connection.prepare_uncached("SELECT value FROM app_state WHERE key = ?1");
  if (!mark) return std::unexpected(mark.error());
  mark->bind(1, profile_mark_key);
  auto marked = mark->step();
  if (!marked) return std::unexpected(marked.error());
  if (*marked) return DatabaseClass{DatabaseClass::Marked{mark->read_text(0).value_or("")}};

  // The sum is 0 only when all four tables are empty: no facts, 1 recipient, 1 conversation and 5
  // messages give 7, so not empty.
  auto count = connection.prepare_uncached(
      "SELECT (SELECT count(*) FROM app_state) + (SELECT count(*) FROM recipients)"
      " + (SELECT count(*) FROM conversations) + (SELECT count(*) FROM messages)");
  if (!count) return std::unexpected(count.error());
  auto counted = count->step();
  if (!counted) return std::unexpected(counted.error());
  bool empty = *counted && count->read_int(0).value_or(0) == 0;
  return DatabaseClass{DatabaseClass::Unmarked{empty}};
}

}  // namespace ovla::core
