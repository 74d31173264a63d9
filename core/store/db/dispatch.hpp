#pragma once
// Executes store requests against the history database. Each handler runs the request's whole
// work as one job on the database's worker thread and puts the result into the reply slot.

#include "core/store/request.hpp"
#include "platform/runtime/task.hpp"
#include "platform/sqlite/database.hpp"

namespace ovla::core {

platform::runtime::Task<void> db_handle_request(platform::sqlite::Database& db, StoreRequest& request);

// How many pages the log of the history's writes holds before a write copies them back into the
// file (SQLite's default is 1000).
constexpr int history_log_pages = 4096;

// What the store's upkeep keeps between its pieces.
struct DatabaseUpkeep {
  // A slice of the search index wrote to the log: the next piece copies the log back.
  bool log_written = false;
  // No index an upgrade left for later is missing.
  bool later_indexes_built = false;
};

// One piece of the store's upkeep: a slice of the search index's build (search_index.hpp), when
// many messages wait to be taken in or removed ones to be taken out; the copy of what a slice
// wrote from the log back into the file, as a piece of its own (a slice's commit copies nothing
// back: a request waits for one piece only); an index an upgrade left for later. True while more
// may wait.
platform::runtime::Task<StoreResult<bool>> db_idle(platform::sqlite::Database& db, DatabaseUpkeep& upkeep);

// Closes the connection; a failure becomes Database.
platform::runtime::Task<StoreResult<void>> db_close(platform::sqlite::Database& db);

}  // namespace ovla::core
