/*
 * Keeps one table row per envelope key and moves it from pending, with its content, to handled,
 * without it, until it is deleted. keep writes a batch's protocol changes and rows together,
 * states tells what is known of given keys, and pending_start and pending walk the rows left
 * unhandled in rowid order. mark_handled, settle and give_up_waiting_past end a row's pending
 * state, and forget_handled deletes old handled rows. Each method builds a job, gives it to
 * store.run and turns a failed SQL result into a ClientStoreError. Contents are decoded outside
 * the job, after its rows have been read.
 */
#include "client-store/received_envelopes.hpp"

#include "client-store/gone_messages.hpp"
#include "client-store/log_targets.hpp"
#include "client-store/protocol_changes.hpp"
#include "client-store/sql.hpp"
#include "platform/log/log.hpp"

namespace quarnet {

namespace sqlite = platform::sqlite;
using boost::asio::awaitable;

namespace {

// Whole milliseconds since the clock's epoch, with anything finer cut off: 1.9996 s gives 1999.
// keep stores received_at with it and forget_handled compares against it, so the two must stay in
// the same unit.
std::int64_t millis_of(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// The form in which a key is bound as a blob, to be stored and compared byte for byte. uuid_of is
// the way back.
std::vector<std::uint8_t> guid_bytes(const Uuid& guid) { return {guid.begin(), guid.end()}; }

// Both read the content columns in the order read_pending takes them, then the GUID and the handled
// flag; a page's rows then their rowid.
constexpr std::string_view pending_select_by_guid =
    "SELECT ts, server_ts, sender_service_id, sender_device_id, destination_service_id, needs_receipt,\n"
    "                unidentified_sender, content_body, was_plaintext, pni_verified, envelope_key, handled\n"
    "            FROM received_envelopes WHERE envelope_key = ?";
// A page is bounded by rowid and not by an OFFSET, so rows marked handled between two pages don't
// shift the next one. With 40 and 90 bound first, it takes unhandled rows from 41 up to and
// including 90.
constexpr std::string_view pending_select_page =
    "SELECT ts, server_ts, sender_service_id, sender_device_id, destination_service_id, needs_receipt,\n"
    "                unidentified_sender, content_body, was_plaintext, pni_verified, envelope_key, handled,\n"
    "                rowid\n"
    "            FROM received_envelopes WHERE handled = FALSE AND rowid > ? AND rowid <= ?\n"
    "            ORDER BY rowid LIMIT ?";

// A key without a row updates nothing and still succeeds, and a second marking changes nothing
// further. give_up_waiting_past makes the same two assignments in a statement of its own, so a
// change here belongs there too.
constexpr std::string_view mark_handled_sql =
    "UPDATE received_envelopes SET handled = TRUE, content_body = NULL WHERE envelope_key = ?";

// A row as read, before its content is decoded. The key stays raw bytes because its length is only
// checked later, by uuid_of.
struct PendingRow {
  std::vector<std::uint8_t> guid;
  SqlThreadMessage row;
  std::int64_t rowid = 0;  // read by a page only
};

// Reads by column position, so the order of both selects and the numbers here must change
// together. A column without a value becomes 0, false or empty, except server_ts and pni_verified,
// which stay optional. It makes no error of its own: a damaged content only shows in content_of.
sql::SqlResult<PendingRow> read_pending(sqlite::Statement& statement) {
  PendingRow out;
  SqlThreadMessage& row = out.row;
  row.ts = statement.read_int(0).value_or(0);
  row.server_ts = statement.read_int(1);
  row.sender_service_id = statement.read_text(2).value_or("");
  row.sender_device_id = statement.read_int(3).value_or(0);
  row.destination_service_id = statement.read_text(4).value_or("");
  row.needs_receipt = statement.read_int(5).value_or(0) != 0;
  row.unidentified_sender = statement.read_int(6).value_or(0) != 0;
  row.content_body = statement.read_blob(7).value_or(sqlite::Blob{});
  row.was_plaintext = statement.read_int(8).value_or(0) != 0;
  row.pni_verified = statement.read_text(9);
  out.guid = statement.read_blob(10).value_or(sqlite::Blob{});
  return out;
}

// Takes the row by value and moves its columns on, so a caller that still needs the key must have
// it apart from the row, as pending does.
StoreResult<ReceivedContent> content_of(PendingRow row, const Uuid& guid) {
  (void)guid;
  return content_from_thread_message(std::move(row.row));
}

// The length is checked before the copy because the target is a fixed array, and a longer blob
// would be written past its end. Any length but 16 gives none.
std::optional<Uuid> uuid_of(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() != 16) return std::nullopt;
  Uuid uuid{};
  std::copy(bytes.begin(), bytes.end(), uuid.begin());
  return uuid;
}

}  // namespace

// Gives one state per key, in the order of the keys, and a key named twice gets two entries.
// envelope_keys is a reference that is read again after the co_await, so the caller must keep the
// vector alive until the awaitable has finished.
awaitable<StoreResult<std::vector<ReceivedState>>> ReceivedEnvelopes::states(const std::vector<Uuid>& envelope_keys) {
  // An empty optional of this type stands for a key without a row. When handled is set, row is
  // left at its defaults.
  struct Found {
    bool handled = false;
    PendingRow row;
  };
  std::vector<std::vector<std::uint8_t>> guids;
  guids.reserve(envelope_keys.size());
  for (const auto& key : envelope_keys) guids.push_back(guid_bytes(key));
  auto job =
      [guids = std::move(guids)](sqlite::Connection& connection) -> sql::SqlResult<std::vector<std::optional<Found>>> {
    std::vector<std::optional<Found>> all;
    all.reserve(guids.size());
    for (const auto& guid : guids) {
      auto query = sql::prepare(connection, pending_select_by_guid, std::span<const std::uint8_t>(guid));
      if (!query) return std::unexpected(query.error());
      auto row = (**query).step();
      if (!row) return std::unexpected(row.error());
      if (!*row) {
        // The empty entry holds the key's place: the loop after the job matches results to
        // envelope_keys by index alone.
        all.emplace_back();
        continue;
      }
      Found found;
      found.handled = (**query).read_int(11).value_or(0) != 0;
      // The content of a handled row was set to NULL when it was marked, so there is nothing to
      // decode and only the flag is used.
      if (!found.handled) {
        auto pending = read_pending(**query);
        if (!pending) return std::unexpected(pending.error());
        found.row = std::move(*pending);
      }
      all.emplace_back(std::move(found));
    }
    return all;
  };
  auto found = co_await store.run(std::move(job));
  if (!found) co_return std::unexpected(ClientStoreError::db(found.error()));
  std::vector<ReceivedState> states;
  states.reserve(found->size());
  for (std::size_t i = 0; i < found->size(); ++i) {
    auto& one = (*found)[i];
    if (!one) {
      states.emplace_back(received::Unknown{});
      continue;
    }
    if (one->handled) {
      states.emplace_back(received::Handled{});
      continue;
    }
    auto content = content_of(std::move(one->row), envelope_keys[i]);
    if (!content) {
      // Kept by this program, so it reads unless the file was damaged: such a row can never be dealt
      // with, and the envelope is taken as handled.
      OVLA_ERROR(received_target, "a kept received content does not read; it is dropped",
                 {"error", content.error().text()});
      // The marking is a store job of its own, run after the reading one. If it fails, the whole
      // call fails without the states already worked out, and a later call meets the same row
      // again.
      auto marking = mark_handled(envelope_keys[i]);
      if (auto marked = co_await std::move(marking); !marked) co_return std::unexpected(marked.error());
      states.emplace_back(received::Handled{});
      continue;
    }
    states.emplace_back(received::Pending{std::move(*content)});
  }
  co_return states;
}

namespace {

// What one envelope of a batch writes.
struct KeptRows {
  ProtocolChangeRows changes;
  // None: only the protocol changes are written, and with no row states can't recognise the
  // envelope later.
  std::optional<std::vector<std::uint8_t>> key;
  // None beside a key: the row is written as handled from the start.
  std::optional<ContentColumns> content;
  std::vector<std::uint8_t> thread_key;
};

// Picks one of three cases: no key writes nothing, a key alone writes a handled row, and a key
// with content writes a pending one. Where the key conflicts with a row already there, REPLACE
// deletes that row first, so columns not named here, such as waits and waits_since, fall back to
// their defaults.
sql::SqlResult<std::int64_t> write_envelope_row(sqlite::Connection& connection, const KeptRows& rows, std::int64_t at) {
  if (!rows.key) return 0;
  const std::span<const std::uint8_t> key(*rows.key);
  if (!rows.content) {
    return sql::execute(connection,
                        "INSERT OR REPLACE INTO received_envelopes (envelope_key, received_at, handled)\n"
                        "            VALUES (?, ?, TRUE)",
                        key, at);
  }
  const ContentColumns& row = *rows.content;
  // handled is a literal in the VALUES list, so from ts on the bound values run one behind the
  // columns: ts is the fourth column but the third value bound.
  return sql::execute(connection,
                      "INSERT OR REPLACE INTO received_envelopes (envelope_key, received_at, handled, ts,\n"
                      "                server_ts, sender_service_id, sender_device_id, destination_service_id,\n"
                      "                needs_receipt, unidentified_sender, content_body, was_plaintext,\n"
                      "                pni_verified, thread_key)\n"
                      "            VALUES (?, ?, FALSE, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                      key, at, row.ts, row.server_ts, row.sender, row.device, row.destination, row.needs_receipt,
                      row.unidentified, std::span<const std::uint8_t>(row.body), row.plaintext, row.pni_verified,
                      std::span<const std::uint8_t>(rows.thread_key));
}

// The outcome of a batch's transaction, before the changed identities are logged.
struct BatchWritten {
  std::size_t kept = 0;
  bool reused_base_key = false;
  std::vector<std::string> changed_identities;
};

// One envelope in a savepoint of its own, rolled back alone when the envelope is a replay (it
// uses a last-resort post-quantum key again). A failed statement is returned as it is, for the
// caller to roll back the whole batch: SQLite has already rolled back the transaction, savepoint
// and all, for some (a full disk, an I/O error, no memory), and a ROLLBACK TO would only put "no
// such savepoint" in place of the store's own error.
sql::SqlResult<ProtocolChangeOutcome> write_kept(sqlite::Connection& connection, const KeptRows& rows,
                                                 std::int64_t at) {
  // The failure returns below leave this savepoint open. It ends with the outer transaction, which
  // keep drops without a commit.
  if (auto saved = connection.execute("SAVEPOINT kept_envelope"); !saved) return std::unexpected(saved.error());
  auto outcome = write_protocol_changes(connection, rows.changes);
  if (!outcome) return outcome;
  // A replay is a successful outcome with a flag, not an error, so it has to be looked at before
  // the envelope's row is written.
  if (outcome->reused_base_key) {
    if (auto undone = connection.execute("ROLLBACK TO kept_envelope"); !undone) return std::unexpected(undone.error());
  } else if (auto written = write_envelope_row(connection, rows, at); !written) {
    return std::unexpected(written.error());
  }
  // Needed after a replay as well: ROLLBACK TO undoes the work but leaves the savepoint on
  // SQLite's stack, and RELEASE takes it off.
  if (auto released = connection.execute("RELEASE kept_envelope"); !released) return std::unexpected(released.error());
  return outcome;
}

}  // namespace

// Turns the envelopes into rows first, then writes them in order until one is a replay. Of three
// envelopes with a replay in second place, the first is committed, the third is never tried, and
// the result is kept = 1 with reused_base_key set.
awaitable<StoreResult<KeepOutcome>> ReceivedEnvelopes::keep(const std::vector<KeptEnvelope>& envelopes,
                                                            std::chrono::system_clock::time_point now) {
  std::vector<KeptRows> batch;
  batch.reserve(envelopes.size());
  for (const auto& envelope : envelopes) {
    KeptRows rows;
    if (envelope.changes) rows.changes = protocol_change_rows(envelope.identity, *envelope.changes);
    // Comes after the line that may replace the whole of rows.changes, which would otherwise
    // overwrite it, and outside that condition, so an envelope without changes carries its
    // identity too.
    rows.changes.identity = store_identity_text(envelope.identity);
    if (envelope.envelope_key) rows.key = guid_bytes(*envelope.envelope_key);
    if (envelope.content) rows.content = content_columns(*envelope.content);
    rows.thread_key = envelope.thread_key;
    batch.push_back(std::move(rows));
  }
  auto job = [batch = std::move(batch),
              at = millis_of(now)](sqlite::Connection& connection) -> sql::SqlResult<BatchWritten> {
    auto transaction = connection.begin();
    if (!transaction) return std::unexpected(transaction.error());
    BatchWritten written;
    for (const auto& rows : batch) {
      auto outcome = write_kept(connection, rows, at);
      if (!outcome) return std::unexpected(outcome.error());  // the whole batch rolled back
      if (outcome->reused_base_key) {
        written.reused_base_key = true;
        break;
      }
      for (auto& name : outcome->changed_identities) written.changed_identities.push_back(std::move(name));
      // Counts only envelopes written in full, so after a break it is also the index of the
      // replayed one.
      ++written.kept;
    }
    // With an empty batch, or a replay in first place, nothing was written and the transaction is
    // dropped without a commit.
    if (written.kept > 0) {
      if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    }
    return written;
  };
  auto written = co_await store.run(std::move(job));
  if (!written) co_return std::unexpected(ClientStoreError::db(written.error()));
  // The names were gathered inside the job but are passed on only now, after it succeeded, so a
  // batch that was rolled back reports no changed identity.
  ProtocolChangeOutcome changed;
  changed.changed_identities = std::move(written->changed_identities);
  (void)protocol_change_result(changed);  // logs the identity changes
  co_return KeepOutcome{written->kept, written->reused_base_key};
}

// An asio awaitable starts only when it is awaited, so the key behind the reference must live
// until then. How many rows were updated isn't looked at: a key without a row counts as success.
awaitable<StoreResult<void>> ReceivedEnvelopes::mark_handled(const Uuid& envelope_key) {
  auto job = [guid = guid_bytes(envelope_key)](sqlite::Connection& connection) {
    return sql::execute(connection, mark_handled_sql, std::span<const std::uint8_t>(guid));
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return StoreResult<void>{};
}

namespace {

// The kv row that settle writes and online_time reads.
constexpr std::string_view online_key = "received_online_ms";

std::int64_t millis_count(std::chrono::milliseconds duration) { return duration.count(); }

// Counts a try of one kept row with `update` (an UPDATE ... RETURNING two numbers): the numbers,
// or none when the row is no longer kept.
template <class... Args>
sql::SqlResult<std::optional<std::pair<std::int64_t, std::int64_t>>> count_try(sqlite::Connection& connection,
                                                                               std::string_view update,
                                                                               const Args&... args) {
  auto query = sql::prepare(connection, update, args...);
  if (!query) return std::unexpected(query.error());
  auto row = (**query).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  // Read before the next step, which leaves this row.
  const std::pair counts{(**query).read_int(0).value_or(0), (**query).read_int(1).value_or(0)};
  // Steps once more so that the statement runs to its end and an error it still has to give isn't
  // lost.
  if (auto done = (**query).step(); !done) return std::unexpected(done.error());
  return counts;
}

// A try for a content that waited (`for_message`: for the message it names; else for a check),
// counted from the online time `online` when it is its first; true when the rule gives it up.
sql::SqlResult<bool> count_wait(sqlite::Connection& connection, std::span<const std::uint8_t> key, bool for_message,
                                std::int64_t online, const GiveUpRule& rule) {
  // coalesce sets waits_since on the first try only, while waits_for_message is overwritten on
  // each try and so tells the latest reason. The handled = FALSE condition keeps a settled row
  // from being counted again.
  auto counted = count_try(connection,
                           "UPDATE received_envelopes SET waits = waits + 1, waits_since = coalesce(waits_since, ?),\n"
                           "                waits_for_message = ?\n"
                           "            WHERE envelope_key = ? AND handled = FALSE RETURNING waits, waits_since",
                           online, for_message, key);
  if (!counted) return std::unexpected(counted.error());
  if (!*counted) return false;  // no longer kept
  const auto [waits, since] = **counted;
  // Both limits must be reached. With tries = 3 and waiting = 60000, a content first counted at
  // online time 10000 is kept on its third try at 50000, as only 40000 has passed, and is given up
  // on the first try at 70000 or later.
  return waits >= rule.tries && online - since >= millis_count(rule.waiting);
}

// The newest row kept now (0: none).
sql::SqlResult<std::int64_t> newest_row(sqlite::Connection& connection) {
  // Handled rows are included, since the result serves only as an upper bound for rowids. The
  // coalesce turns the NULL of an empty table into 0, which lies below the rowids SQLite assigns
  // by itself.
  auto newest = sql::fetch_aggregate(connection, "SELECT coalesce(max(rowid), 0) FROM received_envelopes");
  if (!newest) return std::unexpected(newest.error());
  return newest->value_or(0);
}

}  // namespace

// Saves, marks, counted tries and online time share one transaction: a failure at any step returns
// before the commit, and nothing of the settlement stays. The job reports what it gave up by
// place, and the places are turned back into keys at the end.
awaitable<StoreResult<std::vector<Uuid>>> ReceivedEnvelopes::settle(Settlement settlement, GiveUpRule rule) {
  std::vector<std::vector<std::uint8_t>> handled, waited;
  for (const auto& key : settlement.handled) handled.push_back(guid_bytes(key));
  // Those that waited for a check, then those that waited for their message (from `for_message`).
  const std::size_t for_message = settlement.waited.size();
  // Both lists go into one vector, and place alone tells them apart, so this loop must run first.
  // With two in waited and three in waited_for_message, for_message is 2: places 0 and 1 waited
  // for a check, 2 to 4 for their message.
  for (const auto& key : settlement.waited) waited.push_back(guid_bytes(key));
  for (const auto& key : settlement.waited_for_message) waited.push_back(guid_bytes(key));
  // Only saves is moved out of settlement. Its two waiting lists stay, as they are read again
  // after the job.
  auto job = [saves = std::move(settlement.saves), handled = std::move(handled), waited = std::move(waited),
              for_message, online = millis_count(settlement.online),
              rule](sqlite::Connection& connection) -> sql::SqlResult<std::vector<std::size_t>> {
    auto transaction = connection.begin();
    if (!transaction) return std::unexpected(transaction.error());
    for (const auto& row : saves) {
      if (auto written = write_thread_message(connection, row); !written) return std::unexpected(written.error());
    }
    const auto mark = [&](const std::vector<std::uint8_t>& key) {
      return sql::execute(connection, mark_handled_sql, std::span<const std::uint8_t>(key));
    };
    for (const auto& key : handled) {
      if (auto marked = mark(key); !marked) return std::unexpected(marked.error());
    }
    // Given up, by their place in `waited`.
    std::vector<std::size_t> given_up;
    // Runs after the handled keys were marked: a key in both lists no longer matches an unhandled
    // row, so it is neither counted nor given up.
    for (std::size_t i = 0; i < waited.size(); ++i) {
      auto gives_up = count_wait(connection, waited[i], i >= for_message, online, rule);
      if (!gives_up) return std::unexpected(gives_up.error());
      if (!*gives_up) continue;
      if (auto marked = mark(waited[i]); !marked) return std::unexpected(marked.error());
      given_up.push_back(i);
    }
    // max keeps the stored time from going back: with 5000 stored, settling with 3000 leaves 5000.
    // ?2 is used twice but bound once.
    auto kept_online = sql::execute(connection,
                                    "INSERT INTO kv (key, value) VALUES (?1, ?2)\n"
                                    "            ON CONFLICT (key) DO UPDATE SET value = max(value, ?2)",
                                    online_key, online);
    if (!kept_online) return std::unexpected(kept_online.error());
    if (auto expired = gone_messages_expire(connection, online); !expired) return std::unexpected(expired.error());
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return given_up;
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  std::vector<Uuid> given_up;
  for (std::size_t i : *done) {
    // Undoes the joining of the lists: with for_message = 2, place 1 is waited[1] and place 3 is
    // waited_for_message[1].
    given_up.push_back(i < for_message ? settlement.waited[i] : settlement.waited_for_message[i - for_message]);
  }
  co_return given_up;
}

awaitable<StoreResult<std::vector<Uuid>>> ReceivedEnvelopes::give_up_waiting_past(std::string sender,
                                                                                  std::size_t keep) {
  auto job = [sender = std::move(sender), keep = static_cast<std::int64_t>(keep)](
                 sqlite::Connection& connection) -> sql::SqlResult<std::vector<std::vector<std::uint8_t>>> {
    // Orders the sender's waiting rows newest first and skips the first `keep`. With rows 5, 8, 11
    // and 14 and keep = 2, rows 14 and 11 stay and 8 and 5 are given up. SQLite takes OFFSET only
    // with a LIMIT, and -1 means no limit. RETURNING gives the keys in no set order.
    auto query = sql::prepare(connection,
                              "UPDATE received_envelopes SET handled = TRUE, content_body = NULL\n"
                              "            WHERE rowid IN (SELECT rowid FROM received_envelopes\n"
                              "                WHERE handled = FALSE AND waits_for_message AND sender_service_id = ?\n"
                              "                ORDER BY rowid DESC LIMIT -1 OFFSET ?)\n"
                              "            RETURNING envelope_key",
                              std::string_view(sender), keep);
    if (!query) return std::unexpected(query.error());
    return sql::collect_rows(**query, [](sqlite::Statement& statement) -> sql::SqlResult<std::vector<std::uint8_t>> {
      return statement.read_blob(0).value_or(sqlite::Blob{});
    });
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  std::vector<Uuid> given_up;
  for (const auto& key : *done) {
    if (auto guid = uuid_of(key)) given_up.push_back(*guid);
  }
  co_return given_up;
}

awaitable<StoreResult<std::chrono::milliseconds>> ReceivedEnvelopes::online_time() {
  auto job = [](sqlite::Connection& connection) {
    // An aggregate without GROUP BY gives one row even when nothing matches, with NULL as its
    // value, so a missing key arrives as no value and not as a failure.
    return sql::fetch_aggregate(connection, "SELECT max(value) FROM kv WHERE key = ?", online_key);
  };
  auto kept = co_await store.run(std::move(job));
  if (!kept) co_return std::unexpected(ClientStoreError::db(kept.error()));
  // The lower bound of 0 keeps a negative stored value from reaching the caller as a duration.
  co_return std::chrono::milliseconds(std::max<std::int64_t>(kept->value_or(0), 0));
}

// Takes the bound and each thread's last row in one job, both for the same `last`. Unhandled rows
// 4 and 9 of one thread and 6 of another give 9 and 6.
awaitable<StoreResult<PendingStart>> ReceivedEnvelopes::pending_start() {
  auto job = [](sqlite::Connection& connection) -> sql::SqlResult<PendingStart> {
    PendingStart start;
    auto last = newest_row(connection);
    if (!last) return std::unexpected(last.error());
    // Set even when it is 0: without a value, pending would choose its own, later bound and could
    // take in rows kept since.
    start.cursor.last = *last;
    auto query = sql::prepare(connection,
                              "SELECT thread_key, max(rowid) FROM received_envelopes\n"
                              "            WHERE handled = FALSE AND rowid <= ? GROUP BY thread_key",
                              *last);
    if (!query) return std::unexpected(query.error());
    for (;;) {
      auto row = (**query).step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto thread = (**query).read_blob(0);
      const std::int64_t rowid = (**query).read_int(1).value_or(0);
      if (thread) {
        start.thread_last.emplace(std::move(*thread), rowid);
      } else {
        // GROUP BY puts all NULL thread keys in one group, so this is set at most once.
        start.unknown_last = rowid;
      }
    }
    // No group at all means no unhandled row up to the bound, and pending then returns without
    // asking the store.
    start.cursor.done = start.thread_last.empty() && start.unknown_last == 0;
    return start;
  };
  auto started = co_await store.run(std::move(job));
  if (!started) co_return std::unexpected(ClientStoreError::db(started.error()));
  co_return std::move(*started);
}

// Reads one page and decodes it after the job. The caller passes `next` back in until its `done`
// is set. limit must be at least 1, since a page of 0 rows asked for can never come out short.
awaitable<StoreResult<PendingPage>> ReceivedEnvelopes::pending(PendingCursor from, std::size_t limit) {
  if (from.done) co_return PendingPage{{}, from};
  struct Read {
    std::int64_t last = 0;
    std::vector<PendingRow> rows;
  };
  auto job = [from, limit = static_cast<std::int64_t>(limit)](sqlite::Connection& connection) -> sql::SqlResult<Read> {
    Read read;
    // The bound is chosen once and carried in the cursor, so rows kept while the pages are being
    // read stay out of them.
    if (from.last) {
      read.last = *from.last;
    } else {
      auto newest = newest_row(connection);
      if (!newest) return std::unexpected(newest.error());
      read.last = *newest;
    }
    auto query = sql::prepare(connection, pending_select_page, from.after, read.last, limit);
    if (!query) return std::unexpected(query.error());
    auto rows = sql::collect_rows(**query, [](sqlite::Statement& statement) -> sql::SqlResult<PendingRow> {
      auto row = read_pending(statement);
      // Only the page select has a column 12, so the rowid is read here and not in read_pending,
      // which states uses too.
      if (row) row->rowid = statement.read_int(12).value_or(0);
      return row;
    });
    if (!rows) return std::unexpected(rows.error());
    read.rows = std::move(*rows);
    return read;
  };
  auto read = co_await store.run(std::move(job));
  if (!read) co_return std::unexpected(ClientStoreError::db(read.error()));
  PendingPage page;
  page.next.last = read->last;
  // Taken from the rows as read, including those dropped below, so the cursor also moves past a
  // content that doesn't read.
  page.next.after = read->rows.empty() ? from.after : read->rows.back().rowid;
  // A short page means the end, counted in rows read and not in envelopes returned. With 50 rows
  // left and a limit of 50 the page is full, and one more, empty page sets done.
  page.next.done = read->rows.size() < limit;
  for (auto& row : read->rows) {
    auto guid = uuid_of(row.guid);
    if (!guid) continue;  // the key is always 16 bytes as written
    auto content = content_of(std::move(row), *guid);
    if (!content) {
      OVLA_ERROR(received_target, "a kept received content does not read; it is dropped",
                 {"error", content.error().text()});
      // If the marking fails, the caller gets neither the page nor a new cursor, so reading again
      // starts at the same rows.
      auto marking = mark_handled(*guid);
      if (auto marked = co_await std::move(marking); !marked) co_return std::unexpected(marked.error());
      continue;
    }
    page.envelopes.push_back(PendingEnvelope{*guid, std::move(*content)});
  }
  co_return page;
}

// The comparison is strict, so a row received exactly at `before` stays. Pending rows stay
// whatever their age. Once its row is gone, a redelivered envelope is Unknown to states again.
awaitable<StoreResult<void>> ReceivedEnvelopes::forget_handled(std::chrono::system_clock::time_point before) {
  auto job = [at = millis_of(before)](sqlite::Connection& connection) {
    return sql::execute(connection, "DELETE FROM received_envelopes WHERE handled = TRUE AND received_at < ?", at);
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return StoreResult<void>{};
}

}  // namespace quarnet
