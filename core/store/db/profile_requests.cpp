/*
 * Checks in one transaction whether this database may be used under the given profile, and writes
 * the profile's mark when the check asks for one; any error returns before the commit.
 */
#include "core/store/db/inspect.hpp"
#include "core/store/db/requests.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

StoreResult<void> db_claim_profile(Connection& connection, StoreProfile profile) {
  auto tx = connection.begin();
  if (!tx) return std::unexpected(StoreError::database(tx.error()));
  auto found = database_inspect(connection);
  if (!found) return std::unexpected(StoreError::database(found.error()));
  auto admitted = database_profile_kind(*found, profile);
  if (!admitted) return std::unexpected(StoreError::profile(admitted.error()));
  if (admitted->needs_mark) {
    // A plain INSERT with no conflict clause: key is the primary key of app_state, so a mark
    // already there makes this fail as a database error instead of being overwritten.
    auto mark = connection.prepare("INSERT INTO app_state (key, value) VALUES (?1, ?2)");
    if (!mark) return std::unexpected(StoreError::database(mark.error()));
    (*mark)->bind(1, profile_mark_key).bind(2, store_profile_mark(profile));
    if (auto r = (*mark)->run(); !r) return std::unexpected(StoreError::database(r.error()));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(StoreError::database(r.error()));
  return {};
}

}  // namespace ovla::core
