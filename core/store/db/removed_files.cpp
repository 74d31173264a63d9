/*
 * Tracks removable files through two tables: files_to_remove outlives a run, while
 * temp.files_writing belongs to this connection and vanishes with it. A path enters both before
 * its file is written, and a file may be removed when it is in the first but not in the second.
 * Settling a path, either way, clears it from the second. A run that ends in mid-write therefore
 * leaves its file removable by the next one.
 */
#include "core/store/db/removed_files.hpp"

#include "core/store/db/sql.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

namespace {

StoreResult<void> run_with_text(Connection& connection, std::string_view sql, const std::string& text) {
  auto stmt = prepare(connection, sql);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, text);
  OVLA_STORE_SQL((*stmt)->run());
  return {};
}

}  // namespace

// Must run while the message's attachment rows still exist, since the paths are read from them and
// deleting the message cascades to those rows. A path already listed is kept once.
StoreResult<void> message_files_list(Connection& connection, std::int64_t message_id) {
  auto stmt = prepare(connection,
                      "INSERT INTO files_to_remove (path) SELECT local_path FROM attachments "
                      "WHERE message_id = ?1 AND status = 'downloaded' AND local_path IS NOT NULL "
                      "ON CONFLICT DO NOTHING");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, message_id);
  OVLA_STORE_SQL((*stmt)->run());
  return {};
}

// Opens no transaction of its own, so the two statements take effect together only inside the
// caller's.
StoreResult<void> file_list(Connection& connection, const std::string& path) {
  if (auto listed =
          run_with_text(connection, "INSERT INTO files_to_remove (path) VALUES (?1) ON CONFLICT DO NOTHING", path);
      !listed)
    return listed;
  // Nothing writes it any more: it may go now.
  return run_with_text(connection, "DELETE FROM temp.files_writing WHERE path = ?1", path);
}

StoreResult<void> file_unlist(Connection& connection, const std::string& path) {
  if (auto unlisted = run_with_text(connection, "DELETE FROM files_to_remove WHERE path = ?1", path); !unlisted)
    return unlisted;
  return run_with_text(connection, "DELETE FROM temp.files_writing WHERE path = ?1", path);
}

StoreResult<void> files_writing_table_create(Connection& connection) {
  OVLA_STORE_SQL(connection.execute("CREATE TEMP TABLE IF NOT EXISTS files_writing (path TEXT PRIMARY KEY)"));
  return {};
}

// With "a" written here, db_files_to_remove leaves it out in this run; after a restart the temp
// table is empty and "a" is returned.
StoreResult<void> db_file_to_write(Connection& connection, const std::string& path) {
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  if (auto listed =
          run_with_text(connection, "INSERT INTO files_to_remove (path) VALUES (?1) ON CONFLICT DO NOTHING", path);
      !listed)
    return listed;
  if (auto writing =
          run_with_text(connection, "INSERT INTO temp.files_writing (path) VALUES (?1) ON CONFLICT DO NOTHING", path);
      !writing)
    return writing;
  return tx->commit();
}

// A NULL in files_writing would make NOT IN reject every path; none gets in, as the only insert
// binds a string.
StoreResult<std::vector<std::string>> db_files_to_remove(Connection& connection) {
  auto stmt = prepare(connection,
                      "SELECT path FROM files_to_remove WHERE path NOT IN (SELECT path FROM temp.files_writing) "
                      "ORDER BY path");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> paths;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    paths.push_back((*stmt)->read_text(0).value_or(""));
  }
  return paths;
}

// If "a" and "b" are passed and "b" is being written again, only the line of "a" goes. An error
// returns before the commit.
StoreResult<void> db_files_removed(Connection& connection, const std::vector<std::string>& paths) {
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  for (const std::string& path : paths) {
    // A line a download of this run listed again after the removal read it stays.
    if (auto done = run_with_text(connection,
                                  "DELETE FROM files_to_remove WHERE path = ?1 "
                                  "AND path NOT IN (SELECT path FROM temp.files_writing)",
                                  path);
        !done)
      return done;
  }
  return tx->commit();
}

}  // namespace ovla::core
