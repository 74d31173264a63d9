#pragma once
// The files to remove from the attachments folder, kept in the database (files_to_remove) so that
// no run's end loses them: a message that leaves the history (it expired, or was deleted for
// everyone) lists its downloaded files in the transaction that removes it, and so does a download
// that lands when no stored attachment is left to name it. The program removes the files after,
// then drops their lines; what a run leaves listed is removed at the next start. Run on the
// database's worker thread inside the caller's request.

#include <cstdint>
#include <string>
#include <vector>

#include "core/store/request.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Lists the downloaded files of the message (its row's id) for removal.
StoreResult<void> message_files_list(platform::sqlite::Connection& connection, std::int64_t message_id);

// Lists one file for removal, now: no row names it and nothing of this run writes it any more.
StoreResult<void> file_list(platform::sqlite::Connection& connection, const std::string& path);

// Takes the file off the list: a stored attachment names it again.
StoreResult<void> file_unlist(platform::sqlite::Connection& connection, const std::string& path);

// Makes the connection's table of the files this run is writing; once, when the store opens.
StoreResult<void> files_writing_table_create(platform::sqlite::Connection& connection);

// The request handlers: a file about to be written (listed, and held back from this run's
// removals until a row names it or it is listed for removal now), every listed file this run may
// remove (in path order), and dropping the lines of those removed.
StoreResult<void> db_file_to_write(platform::sqlite::Connection& connection, const std::string& path);
StoreResult<std::vector<std::string>> db_files_to_remove(platform::sqlite::Connection& connection);
StoreResult<void> db_files_removed(platform::sqlite::Connection& connection, const std::vector<std::string>& paths);

}  // namespace ovla::core
