#pragma once
// Executes store requests against the history database. Each handler runs the request's whole
// work as one job on the database's worker thread and puts the result into the reply slot.

#include "core/store/db/upkeep.hpp"
#include "core/store/request.hpp"
#include "platform/runtime/task.hpp"
#include "platform/sqlite/database.hpp"

namespace ovla::core {

platform::runtime::Task<void> db_handle_request(platform::sqlite::Database& db, StoreRequest& request);

// One piece of the store's upkeep (history_upkeep_piece, upkeep.hpp); true while more may wait.
platform::runtime::Task<StoreResult<bool>> db_idle(platform::sqlite::Database& db, DatabaseUpkeep& upkeep);

// Closes the connection; a failure becomes Database.
platform::runtime::Task<StoreResult<void>> db_close(platform::sqlite::Database& db);

}  // namespace ovla::core
