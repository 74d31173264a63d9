/*
 * Writes a set of protocol changes (pre-key uses, identities, sessions and sender keys) to the
 * database, all of them or none. commit_changes turns them into plain rows with
 * protocol_change_rows, runs write_protocol_changes inside a transaction in the store's job, and
 * lets protocol_change_result make the protocol layer's result of the outcome.
 * write_protocol_changes neither begins nor commits a transaction, so its caller must hold one and
 * drop it on an error or a reused base key.
 */
#include "client-store/protocol_changes.hpp"

#include "client-store/log_targets.hpp"
#include "platform/log/log.hpp"

namespace quarnet {

namespace sqlite = platform::sqlite;
namespace signal = platform::signal;

namespace {

// SQLite's extended codes of a primary-key or unique constraint failure.
bool is_unique_violation(const sqlite::Error& error) { return error.code == 1555 || error.code == 2067; }

}  // namespace

// Records and keys are serialized here, so the job that writes them handles only bytes, names and
// integers. Ids are widened to 64 bits, the width of SQLite's integers.
ProtocolChangeRows protocol_change_rows(StoreIdentity identity, const signal::StoreChanges& changes) {
  ProtocolChangeRows rows;
  rows.identity = store_identity_text(identity);
  for (const auto& [id, signed_id, base_key] : changes.kyber_uses) {
    rows.kyber_uses.emplace_back(std::int64_t{id}, std::int64_t{signed_id}, base_key.serialize());
  }
  for (std::uint32_t id : changes.removed_pre_keys) rows.removed_pre_keys.push_back(std::int64_t{id});
  for (const auto& [address, key] : changes.identities) rows.identities.emplace_back(address.name(), key.serialize());
  for (const auto& [address, record] : changes.sessions) {
    rows.sessions.emplace_back(address.name(), std::int64_t{address.device_id().value()}, record.serialize());
  }
  for (const auto& [key, record] : changes.sender_keys) {
    rows.sender_keys.emplace_back(key.first.name(), std::int64_t{key.first.device_id().value()},
                                  std::vector<std::uint8_t>(key.second.begin(), key.second.end()), record.serialize());
  }
  return rows;
}

sql::SqlResult<ProtocolChangeOutcome> write_protocol_changes(sqlite::Connection& connection,
                                                             const ProtocolChangeRows& rows) {
  ProtocolChangeOutcome outcome;
  const char* identity = rows.identity;
  // Post-quantum pre-key uses first: a refused reuse means the message is a replay, and the caller
  // then rolls back and writes nothing.
  for (const auto& [kyber_id, signed_id, base] : rows.kyber_uses) {
    // A last-resort key stays for further use, so each use is remembered by its base key instead;
    // any other key is deleted when used. A key with no row reads as 0 and takes the second path,
    // where the DELETE matches nothing.
    auto last_resort = sql::fetch_aggregate(
        connection, "SELECT is_last_resort FROM kyber_pre_keys WHERE id = ? and identity = ?", kyber_id, identity);
    if (!last_resort) return std::unexpected(last_resort.error());
    if (last_resort->value_or(0) != 0) {
      auto inserted = sql::execute(connection,
                                   "INSERT INTO base_keys_seen (kyber_pre_key_id, signed_pre_key_id, identity, "
                                   "base_key)\n                VALUES (?1, ?2, ?3, ?4)",
                                   kyber_id, signed_id, identity, sql::blob(base));
      if (!inserted) {
        // Only a uniqueness failure means reuse: the first message with last-resort key 9, signed
        // key 4 and base key B inserts its row, and the same message again is refused. Any other
        // error is a database failure and is returned as one.
        if (is_unique_violation(inserted.error())) {
          outcome.reused_base_key = true;
          return outcome;
        }
        return std::unexpected(inserted.error());
      }
    } else {
      auto deleted = sql::execute(connection,
                                  "DELETE FROM kyber_pre_keys WHERE id = ? AND identity = ? AND is_last_resort = FALSE",
                                  kyber_id, identity);
      if (!deleted) return std::unexpected(deleted.error());
    }
  }
  for (std::int64_t id : rows.removed_pre_keys) {
    auto deleted = sql::execute(connection, "DELETE FROM pre_keys WHERE id = ? AND identity = ?", id, identity);
    if (!deleted) return std::unexpected(deleted.error());
  }
  // The old record is read before the write replaces it, or the change couldn't be noticed. An
  // address with no earlier record isn't counted as changed, nor is one whose bytes are the same.
  for (const auto& [name, key] : rows.identities) {
    auto previous = sql::fetch_optional_bytes(
        connection, "SELECT record FROM identities\n            WHERE address = ? AND identity = ?", name, identity);
    if (!previous) return std::unexpected(previous.error());
    auto written =
        sql::execute(connection,
                     "INSERT INTO identities (address, identity, record)\n                VALUES (?1, ?2, ?3)\n"
                     "                ON CONFLICT DO UPDATE SET record = ?3",
                     name, identity, sql::blob(key));
    if (!written) return std::unexpected(written.error());
    if (*previous && **previous != key) outcome.changed_identities.push_back(name);
  }
  // Sessions, like the sender keys after them, are replaced whole: on a conflict the stored row
  // takes the new record, so writing the same change twice leaves one row.
  for (const auto& [name, device, record] : rows.sessions) {
    auto written = sql::execute(connection,
                                "INSERT INTO sessions (address, device_id, identity, record)\n"
                                "                VALUES (?1, ?2, ?3, ?4)\n"
                                "                ON CONFLICT DO UPDATE SET record = ?4",
                                name, device, identity, sql::blob(record));
    if (!written) return std::unexpected(written.error());
  }
  for (const auto& [name, device, distribution_id, record] : rows.sender_keys) {
    auto written =
        sql::execute(connection,
                     "INSERT INTO sender_keys\n            (address, device_id, identity, distribution_id, record)\n"
                     "            VALUES (?1, ?2, ?3, ?4, ?5)\n            ON CONFLICT DO UPDATE SET record = ?5",
                     name, device, identity, sql::blob(distribution_id), sql::blob(record));
    if (!written) return std::unexpected(written.error());
  }
  return outcome;
}

// A reused base key comes back as an invalid message, so the caller can tell a replay from a
// failing database. commit_changes calls this after its job has ended, so a changed identity is
// logged only once it is committed.
signal::Result<void> protocol_change_result(const sql::SqlResult<ProtocolChangeOutcome>& outcome) {
  if (!outcome) return std::unexpected(protocol_error_from_database(outcome.error()));
  if (outcome->reused_base_key)
    return std::unexpected(signal::SignalError::invalid_message("PreKey", "reused base key"));
  for (const auto& name : outcome->changed_identities) {
    OVLA_INFO(protocol_target, "identity key changed", {"address", platform::log::display(name)});
  }
  return {};
}

// The rows are made before the job is handed over, so the job keeps no reference to `changes`.
ClientProtocolStore::Task<void> ClientProtocolStore::commit_changes(const signal::StoreChanges& changes) {
  auto job = [rows = protocol_change_rows(identity_, changes)](
                 sqlite::Connection& connection) -> sql::SqlResult<ProtocolChangeOutcome> {
    auto transaction = connection.begin();
    if (!transaction) return std::unexpected(transaction.error());
    auto outcome = write_protocol_changes(connection, rows);
    if (!outcome || outcome->reused_base_key) return outcome;  // rolled back
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return outcome;
  };
  co_return protocol_change_result(co_await store_.run(std::move(job)));
}

}  // namespace quarnet
