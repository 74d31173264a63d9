/*
 * Implements the protocol store's operations as coroutines over SQLite. A method first turns its
 * arguments into plain values on the calling side, packs them with the SQL into a job, and awaits
 * the store while that job runs against a connection. Back in the coroutine, database errors
 * become library errors and record bytes are deserialized, so parsing stays out of the job. Rows
 * are scoped by the identity text, except in kv, where the key name or the stored JSON separates
 * the two identities. Operations that need several statements to agree open a transaction inside
 * their job.
 */
#include "client-store/protocol_store.hpp"

#include "client-store/log_targets.hpp"
#include "client-store/sql.hpp"
#include "platform/log/log.hpp"

namespace quarnet {

namespace sqlite = platform::sqlite;
namespace signal = platform::signal;

namespace {

template <class T>
using Result = signal::Result<T>;

// A database outcome as the library's result.
template <class T>
Result<T> from_db(sql::SqlResult<T> outcome) {
  if (!outcome) return std::unexpected(protocol_error_from_database(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*outcome);
  }
}

// Drops the affected-row count, so a statement that touched zero rows still counts as success. The
// deletes rely on this: removing a row that isn't there is no error.
Result<void> from_db_void(const sql::SqlResult<std::int64_t>& outcome) {
  if (!outcome) return std::unexpected(protocol_error_from_database(outcome.error()));
  return {};
}

}  // namespace

// ---- sender keys ----

ClientProtocolStore::Task<void> ClientProtocolStore::store_sender_key(const ProtocolAddress& sender,
                                                                      const signal::DistributionId& distribution_id,
                                                                      const signal::SenderKeyRecord& record) {
  // The job owns what it uses: name, distribution id and serialized record are captured by value,
  // because it runs while this coroutine is suspended and must not reach back into the caller's
  // arguments. The identity text is captured as a bare pointer, which stays valid because it
  // points to a string literal. The other jobs follow the same pattern.
  auto job = [name = sender.name(), device = std::int64_t{sender.device_id().value()},
              identity = store_identity_text(identity_), distribution_id,
              bytes = record.serialize()](sqlite::Connection& connection) {
    // The conflict clause names no target, so a clash on any uniqueness rule of the table takes
    // the update branch. Storing a sender key again therefore replaces its record instead of
    // failing. ?5 is bound once and used in both branches.
    return sql::execute(connection,
                        "INSERT INTO sender_keys\n            (address, device_id, identity, distribution_id, record)\n"
                        "            VALUES (?1, ?2, ?3, ?4, ?5)\n            ON CONFLICT DO UPDATE SET record = ?5",
                        name, device, identity, std::span<const std::uint8_t>(distribution_id), sql::blob(bytes));
  };
  co_return from_db_void(co_await store_.run(std::move(job)));
}

ClientProtocolStore::Task<std::optional<signal::SenderKeyRecord>> ClientProtocolStore::load_sender_key(
    const ProtocolAddress& sender, const signal::DistributionId& distribution_id) {
  // The four bound values must follow the order of the question marks in the WHERE clause, since
  // these placeholders are matched by position alone.
  auto job = [name = sender.name(), device = std::int64_t{sender.device_id().value()},
              identity = store_identity_text(identity_), distribution_id](sqlite::Connection& connection) {
    return sql::fetch_optional_bytes(connection,
                                     "SELECT record FROM sender_keys\n            WHERE address = ? AND device_id = ? "
                                     "AND identity = ? AND distribution_id = ?",
                                     name, device, identity, std::span<const std::uint8_t>(distribution_id));
  };
  auto bytes = co_await store_.run(std::move(job));
  // Two layers are unwrapped here: the outer one says whether the query worked, the inner one
  // whether a row was found. Mixing them up would report a database failure as a missing key.
  if (!bytes) co_return std::unexpected(protocol_error_from_database(bytes.error()));
  // No row is a normal answer, given as success with an empty optional.
  if (!*bytes) co_return std::optional<signal::SenderKeyRecord>{};
  // Bytes that don't parse are reported as invalid protobuf, not as an absent key, so a damaged
  // row can't be mistaken for one that was never written.
  auto record = signal::SenderKeyRecord::deserialize(**bytes);
  if (!record) co_return std::unexpected(signal::SignalError::invalid_protobuf());
  co_return std::optional<signal::SenderKeyRecord>(std::move(*record));
}

// ---- identity keys ----

ClientProtocolStore::Task<signal::IdentityKeyPair> ClientProtocolStore::get_identity_key_pair() {
  // The key pair lives in kv under a name of its own per identity, so the choice between PNI and
  // ACI is made through the key text and not through an identity column.
  auto job = [key = identity_ == StoreIdentity::Pni ? "identity_keypair_pni"
                                                    : "identity_keypair_aci"](sqlite::Connection& connection) {
    return sql::fetch_one_bytes(connection, "SELECT value FROM kv WHERE key = ?", key);
  };
  auto bytes = co_await store_.run(std::move(job));
  if (!bytes) co_return std::unexpected(protocol_error_from_database(bytes.error()));
  // The parse result is returned as it is, so a deserialization error reaches the caller
  // unchanged, unlike the record loaders that replace it with invalid protobuf.
  co_return signal::IdentityKeyPair::deserialize(*bytes);
}

// Both identities share a single kv row, a JSON text holding both registration ids. The identity
// therefore plays no part in the query and is applied after parsing, when the field is picked.
ClientProtocolStore::Task<std::uint32_t> ClientProtocolStore::get_local_registration_id() {
  auto job = [](sqlite::Connection& connection) {
    return sql::fetch_optional_bytes(connection, "SELECT value FROM kv WHERE key = 'registration'");
  };
  auto bytes = co_await store_.run(std::move(job));
  if (!bytes) co_return std::unexpected(protocol_error_from_store_error(ClientStoreError::db(bytes.error())));
  // A missing row becomes an invalid-state error, because there is no usable default for a
  // registration id.
  if (!*bytes) {
    co_return std::unexpected(
        signal::SignalError::invalid_state("failed to load registration ID", "no registration data"));
  }
  // The view borrows the bytes held in this coroutine, so they must outlive the parsing below.
  std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  auto data = registration_data_read(text);
  if (!data) co_return std::unexpected(protocol_error_from_store_error(ClientStoreError::json(data.error())));
  if (identity_ == StoreIdentity::Aci) co_return data->registration_id;
  // The PNI identity has a registration id of its own; answering with the ACI's would make peers'
  // sessions with the PNI carry the wrong id.
  if (!data->pni_registration_id) {
    co_return std::unexpected(
        signal::SignalError::invalid_state("failed to load registration ID", "no PNI registration id"));
  }
  co_return *data->pni_registration_id;
}

// Stores a remote identity key and reports whether a row for the address was already there. The
// address is read again after the await for the log line, so the caller must keep it alive until
// the task has finished.
ClientProtocolStore::Task<signal::IdentityChange> ClientProtocolStore::save_identity(
    const ProtocolAddress& address, const signal::IdentityKey& identity) {
  struct Outcome {
    // Tells whether the update hit an existing row, whatever key that row held; it decides between
    // Replaced and New.
    bool replaced = false;
    bool changed = false;  // a different key was stored before
  };
  // Only the address name is captured, not the device id: identity keys are stored per name, so
  // all devices of one address share a row.
  auto job = [name = address.name(), identity_text = store_identity_text(identity_),
              bytes = identity.serialize()](sqlite::Connection& connection) -> sql::SqlResult<Outcome> {
    // One transaction covers the read, the update and the possible insert, so the comparison with
    // the previous key and the write refer to the same state of the table.
    auto transaction = connection.begin();
    if (!transaction) return std::unexpected(transaction.error());
    // This must come before the update, which overwrites the old bytes needed for the comparison
    // at the end.
    auto previous = sql::fetch_optional_bytes(
        connection, "SELECT record FROM identities\n            WHERE address = ? AND identity = ?", name,
        identity_text);
    if (!previous) return std::unexpected(previous.error());
    auto updated =
        sql::execute(connection, "UPDATE identities SET record = ?3\n            WHERE address = ?1 AND identity = ?2",
                     name, identity_text, sql::blob(bytes));
    if (!updated) return std::unexpected(updated.error());
    // The insert runs only when the update matched nothing, which keeps a single row for this
    // address and identity.
    if (*updated == 0) {
      auto inserted = sql::execute(
          connection, "INSERT INTO identities (address, identity, record)\n                VALUES (?1, ?2, ?3)", name,
          identity_text, sql::blob(bytes));
      if (!inserted) return std::unexpected(inserted.error());
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    // With no earlier row the outcome is {false, false}; with the same key stored again, {true,
    // false}; with a different key, {true, true}. The bytes are compared only if a previous record
    // exists.
    return Outcome{*updated > 0, *previous && **previous != bytes};
  };
  auto outcome = co_await store_.run(std::move(job));
  if (!outcome) co_return std::unexpected(protocol_error_from_database(outcome.error()));
  // Logged after the job has committed, so a write that failed leaves no message about a changed
  // key.
  if (outcome->changed) {
    OVLA_INFO(protocol_target, "identity key changed", {"address", platform::log::display(address.to_string())});
  }
  co_return outcome->replaced ? signal::IdentityChange::Replaced : signal::IdentityChange::New;
}

// Decides from the arguments alone and runs no query: the caller supplies the known key. The
// direction is unnamed because sending and receiving are judged alike.
ClientProtocolStore::Task<bool> ClientProtocolStore::is_trusted_identity_given(
    const ProtocolAddress& address, const signal::IdentityKey& identity,
    const std::optional<signal::IdentityKey>& known, signal::Direction) {
  if (!known) {
    OVLA_WARN(protocol_target, "trusting new identity", {"address", platform::log::display(address.to_string())});
    co_return true;
  }
  if (*known == identity) co_return true;
  // Reached only when a known key differs from the offered one; the answer is then the setting
  // carried by the store.
  co_return store_.accept_changed_identity();
}

// Looks up by address name alone, matching how save_identity writes, so the result is the same for
// any device of the address.
ClientProtocolStore::Task<std::optional<signal::IdentityKey>> ClientProtocolStore::get_identity(
    const ProtocolAddress& address) {
  auto job = [name = address.name(), identity = store_identity_text(identity_)](sqlite::Connection& connection) {
    return sql::fetch_optional_bytes(
        connection, "SELECT record FROM identities\n            WHERE address = ? AND identity = ?", name, identity);
  };
  auto bytes = co_await store_.run(std::move(job));
  if (!bytes) co_return std::unexpected(protocol_error_from_database(bytes.error()));
  if (!*bytes) co_return std::optional<signal::IdentityKey>{};
  auto key = signal::IdentityKey::deserialize(**bytes);
  // The library's own parse error is passed on here, as load_session also does.
  if (!key) co_return std::unexpected(key.error());
  co_return std::optional<signal::IdentityKey>(*key);
}

// ---- sessions ----

ClientProtocolStore::Task<std::optional<signal::SessionRecord>> ClientProtocolStore::load_session(
    const ProtocolAddress& address) {
  // Sessions are kept per device: the key is name, device id and identity together, unlike
  // identity keys, which leave the device out.
  auto job = [name = address.name(), device = std::int64_t{address.device_id().value()},
              identity = store_identity_text(identity_)](sqlite::Connection& connection) {
    return sql::fetch_optional_bytes(
        connection, "SELECT record FROM sessions\n            WHERE address = ? AND device_id = ? AND identity = ?",
        name, device, identity);
  };
  auto bytes = co_await store_.run(std::move(job));
  if (!bytes) co_return std::unexpected(protocol_error_from_database(bytes.error()));
  if (!*bytes) co_return std::optional<signal::SessionRecord>{};
  auto record = signal::SessionRecord::deserialize(**bytes);
  if (!record) co_return std::unexpected(record.error());
  co_return std::optional<signal::SessionRecord>(std::move(*record));
}

// Writes a session by updating first and inserting if no row matched. Both steps share a
// transaction, so no other writer can add the same session between them.
ClientProtocolStore::Task<void> ClientProtocolStore::store_session(const ProtocolAddress& address,
                                                                   const signal::SessionRecord& record) {
  auto job = [name = address.name(), device = std::int64_t{address.device_id().value()},
              identity = store_identity_text(identity_),
              bytes = record.serialize()](sqlite::Connection& connection) -> sql::SqlResult<std::int64_t> {
    auto transaction = connection.begin();
    if (!transaction) return std::unexpected(transaction.error());
    // The placeholders are numbered, so ?4 may appear first in the text while the values are still
    // bound as name, device, identity, record.
    auto updated = sql::execute(
        connection,
        "UPDATE sessions SET record = ?4\n            WHERE address = ?1 AND device_id = ?2 AND identity = ?3", name,
        device, identity, sql::blob(bytes));
    if (!updated) return std::unexpected(updated.error());
    if (*updated == 0) {
      auto inserted = sql::execute(
          connection,
          "INSERT INTO sessions (address, device_id, identity, record)\n                VALUES (?1, ?2, ?3, ?4)", name,
          device, identity, sql::blob(bytes));
      if (!inserted) return std::unexpected(inserted.error());
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    // Either count, 0 after an insert or more after an update, ends as plain success, since
    // from_db_void ignores the number.
    return *updated;
  };
  co_return from_db_void(co_await store_.run(std::move(job)));
}

ClientProtocolStore::Task<std::vector<signal::DeviceId>> ClientProtocolStore::sub_device_sessions(
    const ServiceId& service_id) {
  auto job = [name = service_id.text(), identity = store_identity_text(identity_)](
                 sqlite::Connection& connection) -> sql::SqlResult<std::vector<std::int64_t>> {
    // Device 1 is excluded by the query itself, through the bound value 1, so it never appears in
    // the result even if it has a session.
    auto statement = sql::prepare(connection,
                                  "SELECT device_id AS 'id: u32' FROM sessions\n            WHERE address = ? AND "
                                  "device_id != ? AND identity = ?",
                                  name, std::int64_t{1}, identity);
    if (!statement) return std::unexpected(statement.error());
    return sql::collect_rows(**statement, [](sqlite::Statement& row) -> sql::SqlResult<std::int64_t> {
      // The range check guarantees that the narrowing cast to 32 bits after the await loses
      // nothing. A value outside the range or a null fails the whole call.
      auto id = sql::read_checked_int(row, 0, 0, UINT32_MAX);
      if (!id) return std::unexpected(id.error());
      if (!*id) return std::unexpected(sql::column_error(0, "unexpected null"));
      return **id;
    });
  };
  auto ids = co_await store_.run(std::move(job));
  if (!ids) co_return std::unexpected(protocol_error_from_database(ids.error()));
  std::vector<signal::DeviceId> devices;
  for (std::int64_t id : *ids) {
    // An id that DeviceId refuses is left out without failing the call: rows with devices 2 and
    // 300 give a list holding only 2.
    if (auto device = signal::DeviceId::create(static_cast<std::uint32_t>(id))) devices.push_back(*device);
  }
  co_return devices;
}

// Deletes the session of one device only; the address's other devices and its identity key stay.
ClientProtocolStore::Task<void> ClientProtocolStore::delete_session(const ProtocolAddress& address) {
  auto job = [name = address.name(), device = std::int64_t{address.device_id().value()},
              identity = store_identity_text(identity_)](sqlite::Connection& connection) {
    return sql::execute(connection, "DELETE FROM sessions WHERE address = ? AND device_id = ? AND identity = ?", name,
                        device, identity);
  };
  co_return from_db_void(co_await store_.run(std::move(job)));
}

// ---- one-time pre-keys and key ids ----

ClientProtocolStore::Task<signal::PreKeyRecord> ClientProtocolStore::get_pre_key(std::uint32_t pre_key_id) {
  auto job = [id = std::int64_t{pre_key_id},
              identity = store_identity_text(identity_)](sqlite::Connection& connection) {
    // The result isn't optional, so unlike load_session this call has no way to answer "not found"
    // as a success.
    return sql::fetch_one_bytes(connection, "SELECT record FROM pre_keys WHERE id = ? AND identity = ?", id, identity);
  };
  auto bytes = co_await store_.run(std::move(job));
  if (!bytes) co_return std::unexpected(protocol_error_from_database(bytes.error()));
  auto record = signal::PreKeyRecord::deserialize(*bytes);
  if (!record) co_return std::unexpected(signal::SignalError::invalid_protobuf());
  co_return std::move(*record);
}

ClientProtocolStore::Task<void> ClientProtocolStore::save_pre_key(std::uint32_t pre_key_id,
                                                                  const signal::PreKeyRecord& record) {
  auto job = [id = std::int64_t{pre_key_id}, identity = store_identity_text(identity_),
              bytes = record.serialize()](sqlite::Connection& connection) {
    // Saving under an id already in use overwrites that record, so callers wanting a new key must
    // take a fresh id, as next_pre_key_id gives.
    return sql::execute(connection,
                        "INSERT INTO pre_keys (id, identity, record)\n            VALUES (?1, ?2, ?3)\n"
                        "            ON CONFLICT DO UPDATE SET record = ?3",
                        id, identity, sql::blob(bytes));
  };
  co_return from_db_void(co_await store_.run(std::move(job)));
}

ClientProtocolStore::Task<void> ClientProtocolStore::remove_pre_key(std::uint32_t pre_key_id) {
  auto job = [id = std::int64_t{pre_key_id},
              identity = store_identity_text(identity_)](sqlite::Connection& connection) {
    return sql::execute(connection, "DELETE FROM pre_keys WHERE id = ? AND identity = ?", id, identity);
  };
  co_return from_db_void(co_await store_.run(std::move(job)));
}

namespace {

// The one value of an aggregate statement bound with the identity.
sql::SqlResult<std::optional<std::int64_t>> aggregate(sqlite::Connection& connection, std::string_view text,
                                                      const char* identity) {
  return sql::fetch_aggregate(connection, text, identity);
}

}  // namespace

// Computes the id after the highest stored one: rows 4 and 9 give 10, an empty table gives 1.
// Nothing is reserved, so two calls without a save in between return the same id.
ClientProtocolStore::Task<std::uint32_t> ClientProtocolStore::next_pre_key_id() {
  auto job = [identity = store_identity_text(identity_)](sqlite::Connection& connection) {
    return aggregate(connection, "SELECT MAX(id) AS 'id: u32' FROM pre_keys WHERE identity = ?", identity);
  };
  auto max = co_await store_.run(std::move(job));
  if (!max) co_return std::unexpected(protocol_error_from_database(max.error()));
  // MAX over no rows yields null, which arrives as an empty optional and selects the starting id
  // 1.
  co_return *max ? static_cast<std::uint32_t>(**max) + 1u : 1u;
}

// The maximum covers one-time and last-resort keys together, because both kinds share this table
// and its ids.
ClientProtocolStore::Task<std::uint32_t> ClientProtocolStore::next_kyber_pre_key_id() {
  auto job = [identity = store_identity_text(identity_)](sqlite::Connection& connection) {
    return aggregate(connection, "SELECT MAX(id) AS 'id: u32' FROM kyber_pre_keys WHERE identity = ?", identity);
  };
  auto max = co_await store_.run(std::move(job));
  if (!max) co_return std::unexpected(protocol_error_from_database(max.error()));
  co_return *max ? static_cast<std::uint32_t>(**max) + 1u : 1u;
}

ClientProtocolStore::Task<std::optional<std::uint32_t>> ClientProtocolStore::max_signed_pre_key_id() {
  auto job = [identity = store_identity_text(identity_)](sqlite::Connection& connection) {
    return aggregate(connection, "SELECT MAX(id) AS 'id: u32' FROM signed_pre_keys WHERE identity = ?", identity);
  };
  auto max = co_await store_.run(std::move(job));
  if (!max) co_return std::unexpected(protocol_error_from_database(max.error()));
  // Unlike the next-id methods, an empty table is reported as such and not turned into a number,
  // so callers can tell "no key yet" apart from a real id.
  if (!*max) co_return std::optional<std::uint32_t>{};
  co_return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**max));
}

ClientProtocolStore::Task<std::uint32_t> ClientProtocolStore::next_signed_pre_key_id() {
  // Builds on max_signed_pre_key_id, whose error is already a library error and is passed on
  // without another conversion. A maximum of 6 gives 7; no keys give 1.
  auto max = co_await max_signed_pre_key_id();
  if (!max) co_return std::unexpected(max.error());
  co_return *max ? **max + 1u : 1u;
}

// Counts last-resort keys along with the one-time ones, as the query doesn't filter on
// is_last_resort.
ClientProtocolStore::Task<std::size_t> ClientProtocolStore::kyber_pre_key_count() {
  auto job = [identity = store_identity_text(identity_)](sqlite::Connection& connection) {
    return aggregate(connection, "SELECT COUNT(id) FROM kyber_pre_keys WHERE identity = ?", identity);
  };
  auto count = co_await store_.run(std::move(job));
  if (!count) co_return std::unexpected(protocol_error_from_database(count.error()));
  // COUNT gives 0 for an empty table, so the fallback only covers an absent value.
  co_return static_cast<std::size_t>(count->value_or(0));
}

ClientProtocolStore::Task<std::size_t> ClientProtocolStore::signed_pre_key_count() {
  auto job = [identity = store_identity_text(identity_)](sqlite::Connection& connection) {
    return aggregate(connection, "SELECT COUNT(id) FROM signed_pre_keys WHERE identity = ?", identity);
  };
  auto count = co_await store_.run(std::move(job));
  if (!count) co_return std::unexpected(protocol_error_from_database(count.error()));
  co_return static_cast<std::size_t>(count->value_or(0));
}

// ---- signed pre-keys ----

ClientProtocolStore::Task<signal::SignedPreKeyRecord> ClientProtocolStore::get_signed_pre_key(
    std::uint32_t signed_pre_key_id) {
  auto job = [id = std::int64_t{signed_pre_key_id},
              identity = store_identity_text(identity_)](sqlite::Connection& connection) {
    return sql::fetch_one_bytes(connection, "SELECT record FROM signed_pre_keys WHERE id = ? AND identity = ?", id,
                                identity);
  };
  auto bytes = co_await store_.run(std::move(job));
  if (!bytes) co_return std::unexpected(protocol_error_from_store_error(ClientStoreError::db(bytes.error())));
  auto record = signal::SignedPreKeyRecord::deserialize(*bytes);
  // The parse failure's detail is replaced by the general invalid-protobuf error, as for the other
  // pre-key kinds.
  if (!record) co_return std::unexpected(signal::SignalError::invalid_protobuf());
  co_return std::move(*record);
}

ClientProtocolStore::Task<void> ClientProtocolStore::save_signed_pre_key(std::uint32_t signed_pre_key_id,
                                                                         const signal::SignedPreKeyRecord& record) {
  auto job = [id = std::int64_t{signed_pre_key_id}, identity = store_identity_text(identity_),
              bytes = record.serialize()](sqlite::Connection& connection) {
    return sql::execute(connection,
                        "INSERT INTO signed_pre_keys (id, identity, record)\n            VALUES (?1, ?2, ?3)\n"
                        "            ON CONFLICT DO UPDATE SET record = ?3",
                        id, identity, sql::blob(bytes));
  };
  co_return from_db_void(co_await store_.run(std::move(job)));
}

// ---- post-quantum pre-keys ----

ClientProtocolStore::Task<signal::KyberPreKeyRecord> ClientProtocolStore::get_kyber_pre_key(
    std::uint32_t kyber_pre_key_id) {
  auto job = [id = std::int64_t{kyber_pre_key_id},
              identity = store_identity_text(identity_)](sqlite::Connection& connection) {
    // Finds one-time and last-resort keys alike; the difference matters only once the key is
    // marked as used.
    return sql::fetch_one_bytes(connection, "SELECT record FROM kyber_pre_keys WHERE id = ? AND identity = ?", id,
                                identity);
  };
  auto bytes = co_await store_.run(std::move(job));
  if (!bytes) co_return std::unexpected(protocol_error_from_database(bytes.error()));
  auto record = signal::KyberPreKeyRecord::deserialize(*bytes);
  if (!record) co_return std::unexpected(signal::SignalError::invalid_protobuf());
  co_return std::move(*record);
}

ClientProtocolStore::Task<void> ClientProtocolStore::save_kyber_pre_key(std::uint32_t kyber_pre_key_id,
                                                                        const signal::KyberPreKeyRecord& record) {
  auto job = [id = std::int64_t{kyber_pre_key_id}, identity = store_identity_text(identity_),
              bytes = record.serialize()](sqlite::Connection& connection) {
    // is_last_resort isn't mentioned, so a new row takes the column's default, and a conflict
    // changes only the record: a key already flagged as last resort keeps its flag.
    return sql::execute(connection,
                        "INSERT INTO kyber_pre_keys (id, identity, record)\n            VALUES (?1, ?2, ?3)\n"
                        "            ON CONFLICT DO UPDATE SET record = ?3",
                        id, identity, sql::blob(bytes));
  };
  co_return from_db_void(co_await store_.run(std::move(job)));
}

ClientProtocolStore::Task<void> ClientProtocolStore::save_last_resort_kyber_pre_key(
    std::uint32_t kyber_pre_key_id, const signal::KyberPreKeyRecord& record) {
  auto job = [id = std::int64_t{kyber_pre_key_id}, identity = store_identity_text(identity_),
              bytes = record.serialize()](sqlite::Connection& connection) {
    // The flag is set in both branches, so saving over an existing one-time key turns it into a
    // last-resort key. That matters later, because mark_kyber_pre_key_used deletes the first kind
    // and keeps the second.
    return sql::execute(connection,
                        "INSERT INTO kyber_pre_keys\n            (id, identity, is_last_resort, record)\n"
                        "            VALUES (?1, ?2, TRUE, ?3)\n"
                        "            ON CONFLICT DO UPDATE SET is_last_resort = TRUE, record = ?3",
                        id, identity, sql::blob(bytes));
  };
  co_return from_db_void(co_await store_.run(std::move(job)));
}

// Returns all last-resort keys of the identity, in no promised order since the query has no ORDER
// BY. An empty list is a success.
ClientProtocolStore::Task<std::vector<signal::KyberPreKeyRecord>> ClientProtocolStore::last_resort_kyber_pre_keys() {
  auto job = [identity = store_identity_text(identity_)](
                 sqlite::Connection& connection) -> sql::SqlResult<std::vector<sqlite::Blob>> {
    auto statement = sql::prepare(
        connection, "SELECT record FROM kyber_pre_keys\n            WHERE identity = ? AND is_last_resort = TRUE",
        identity);
    if (!statement) return std::unexpected(statement.error());
    return sql::collect_rows(**statement,
                             [](sqlite::Statement& row) { return row.read_blob(0).value_or(sqlite::Blob{}); });
  };
  auto rows = co_await store_.run(std::move(job));
  if (!rows) co_return std::unexpected(protocol_error_from_database(rows.error()));
  std::vector<signal::KyberPreKeyRecord> records;
  for (const auto& bytes : *rows) {
    auto record = signal::KyberPreKeyRecord::deserialize(bytes);
    // One unreadable record fails the whole call; a partial list is never returned.
    if (!record) co_return std::unexpected(signal::SignalError::invalid_protobuf());
    records.push_back(std::move(*record));
  }
  co_return records;
}

// Looks at flagged rows only: with one-time keys up to 20 and a last-resort key 12, it answers 12,
// where next_kyber_pre_key_id would answer 21.
ClientProtocolStore::Task<std::optional<std::uint32_t>> ClientProtocolStore::max_last_resort_kyber_pre_key_id() {
  auto job = [identity = store_identity_text(identity_)](sqlite::Connection& connection) {
    return aggregate(connection,
                     "SELECT MAX(id) AS 'id: u32' FROM kyber_pre_keys\n            WHERE identity = ? AND "
                     "is_last_resort = TRUE",
                     identity);
  };
  auto max = co_await store_.run(std::move(job));
  if (!max) co_return std::unexpected(protocol_error_from_database(max.error()));
  if (!*max) co_return std::optional<std::uint32_t>{};
  co_return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**max));
}

// Consumes a post-quantum key after use. A one-time key is deleted; a last-resort key stays, and
// the combination of key ids and base key is recorded instead, so that a repeat can be recognised.
ClientProtocolStore::Task<void> ClientProtocolStore::mark_kyber_pre_key_used(std::uint32_t kyber_pre_key_id,
                                                                             std::uint32_t signed_pre_key_id,
                                                                             const signal::PublicKey& base_key) {
  // Reuse travels as an ordinary value, not as a database error, so it can be turned into a
  // different library error after the await.
  enum class Outcome { Done, Reused };
  auto job = [kyber_id = std::int64_t{kyber_pre_key_id}, signed_id = std::int64_t{signed_pre_key_id},
              identity = store_identity_text(identity_),
              base = base_key.serialize()](sqlite::Connection& connection) -> sql::SqlResult<Outcome> {
    // The transaction ties the flag read below to the write that depends on it, so the key can't
    // change kind or disappear in between.
    auto transaction = connection.begin();
    if (!transaction) return std::unexpected(transaction.error());
    bool last_resort = false;
    {
      // The inner block ends the statement's lifetime before the write and the commit; only the
      // flag is carried out of it.
      auto statement = sql::prepare(
          connection, "SELECT is_last_resort FROM kyber_pre_keys WHERE id = ? and identity = ?", kyber_id, identity);
      if (!statement) return std::unexpected(statement.error());
      auto row = (**statement).step();
      if (!row) return std::unexpected(row.error());
      // An unknown key id is an error here, whereas remove_pre_key accepts a missing row. Without
      // this check an absent key would pass for a one-time key.
      if (!*row) return std::unexpected(no_rows_error());
      last_resort = (**statement).read_int(0).value_or(0) != 0;
    }
    if (last_resort) {
      // A plain insert with no conflict clause, on purpose of the check below: the table's
      // uniqueness rule is what detects a repeat. Adding DO UPDATE or DO NOTHING would make a
      // reused base key look like a first use.
      auto inserted = sql::execute(connection,
                                   "INSERT INTO base_keys_seen (kyber_pre_key_id, signed_pre_key_id, identity, "
                                   "base_key)\n                VALUES (?1, ?2, ?3, ?4)",
                                   kyber_id, signed_id, identity, sql::blob(base));
      if (!inserted) {
        // 1555 and 2067 are SQLite's extended result codes for a violated primary key and a
        // violated unique constraint. Other failures, such as a full disk, stay database errors.
        // The check depends on the connection reporting extended codes; the basic constraint code
        // 19 wouldn't match.
        if (inserted.error().code == 1555 || inserted.error().code == 2067) return Outcome::Reused;
        return std::unexpected(inserted.error());
      }
    } else {
      auto deleted = sql::execute(connection,
                                  "DELETE FROM kyber_pre_keys WHERE id = ? AND identity = ? AND is_last_resort = FALSE",
                                  kyber_id, identity);
      if (!deleted) return std::unexpected(deleted.error());
    }
    // Done is returned only after the commit succeeds, so a caller that sees success knows the
    // deletion or the recorded base key is in the database.
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return Outcome::Done;
  };
  auto outcome = co_await store_.run(std::move(job));
  if (!outcome) co_return std::unexpected(protocol_error_from_database(outcome.error()));
  // A repeated base key is blamed on the incoming message, so callers see an invalid message and
  // not a storage failure.
  if (*outcome == Outcome::Reused)
    co_return std::unexpected(signal::SignalError::invalid_message("PreKey", "reused base key"));
  co_return Result<void>{};
}

}  // namespace quarnet
