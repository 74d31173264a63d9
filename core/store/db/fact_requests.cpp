/*
 * Keeps small facts of the store outside the messages: text values by key in app_state, and the
 * nicknames in the recipients table. Each request prepares its statement, binds its values and
 * steps or runs it, and hands a failure back as a StoreError. Where several statements belong
 * together they share a transaction, whose commit is reached only after each of them succeeded.
 */
#include "core/store/db/bookkeeping.hpp"
#include "core/store/db/queries.hpp"
#include "core/store/db/sql.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

StoreResult<std::optional<std::string>> db_get_app_state(Connection& connection, const std::string& key) {
  auto stmt = prepare(connection, "SELECT value FROM app_state WHERE key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, key);
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  // A key without a row is an answer, not an error: the caller gets an empty optional and chooses
  // its own default.
  if (!*row) return std::optional<std::string>{};
  return (*stmt)->read_text(0);
}

StoreResult<void> db_set_app_state(Connection& connection, const std::string& key, const std::string& value) {
  // `excluded.value` is the value this INSERT brought, so setting a key again replaces its text
  // instead of failing on the conflict.
  auto stmt = prepare(connection,
                      "INSERT INTO app_state (key, value) VALUES (?1, ?2) "
                      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, key).bind(2, value);
  OVLA_STORE_SQL((*stmt)->run());
  return {};
}

StoreResult<void> db_set_app_states(Connection& connection,
                                    const std::vector<std::pair<std::string, std::string>>& entries) {
  auto tx = connection.begin();
  if (!tx) return std::unexpected(sql_error(tx.error()));
  // Written in the order given, so for a key listed twice the later value stays: ("a", "1"), ("a",
  // "2") leaves "2".
  for (const auto& [key, value] : entries) {
    if (auto done = db_set_app_state(connection, key, value); !done) return done;
  }
  OVLA_STORE_SQL(tx->commit());
  return {};
}

StoreResult<void> db_delete_app_state(Connection& connection, const std::string& key) {
  auto stmt = prepare(connection, "DELETE FROM app_state WHERE key = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, key);
  // Deleting a key that has no row changes nothing and succeeds.
  OVLA_STORE_SQL((*stmt)->run());
  return {};
}

StoreResult<std::map<ServiceId, std::string>> db_load_nicknames(Connection& connection) {
  auto stmt = prepare(connection, "SELECT service_id, nickname FROM recipients WHERE nickname IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  std::map<ServiceId, std::string> nicknames;
  while (true) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto person = service_id_parse((*stmt)->read_text(0).value_or(""));
    // One unreadable id fails the whole load, rather than leaving out a nickname unnoticed.
    if (!person) return std::unexpected(StoreError::corrupt("recipients.service_id"));
    nicknames[*person] = (*stmt)->read_text(1).value_or("");
  }
  return nicknames;
}

StoreResult<void> db_set_nickname(Connection& connection, const ServiceId& person,
                                  const std::optional<std::string>& nickname) {
  auto tx = connection.begin();
  if (!tx) return std::unexpected(sql_error(tx.error()));
  // An UPDATE matches nothing, without an error, for a person who has no row, so the row must be
  // there first.
  if (auto r = ensure_recipient_row(connection, person); !r) return r;
  auto stmt = prepare(connection, "UPDATE recipients SET nickname = ?1 WHERE service_id = ?2");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, nickname).bind(2, service_id_display(person));
  OVLA_STORE_SQL((*stmt)->run());
  OVLA_STORE_SQL(tx->commit());
  return {};
}

}  // namespace ovla::core
