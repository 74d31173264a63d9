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

StoreResult<void> file_list(Connection& connection, const std::string& path) {
  return run_with_text(connection, "INSERT INTO files_to_remove (path) VALUES (?1) ON CONFLICT DO NOTHING", path);
}

StoreResult<void> file_unlist(Connection& connection, const std::string& path) {
  return run_with_text(connection, "DELETE FROM files_to_remove WHERE path = ?1", path);
}

StoreResult<std::vector<std::string>> db_files_to_remove(Connection& connection) {
  auto stmt = prepare(connection, "SELECT path FROM files_to_remove ORDER BY path");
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

StoreResult<void> db_files_removed(Connection& connection, const std::vector<std::string>& paths) {
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  for (const std::string& path : paths) {
    if (auto done = file_unlist(connection, path); !done) return done;
  }
  return tx->commit();
}

}  // namespace ovla::core
