/*
 * Keeps the account's changes in the outbox table and moves each row through its states: keep
 * inserts it as waiting, waiting and of_thread read rows back, and the other methods record what
 * came of sending it. The SQL of each method runs as one job given to store.run, and a database
 * error comes back as a ClientStoreError. The reading methods fetch plain rows inside the job and
 * decode them into entries after it. A newer change may delete a row while it is being sent, so a
 * method given a seq must cope with finding no row.
 */
#include "client-store/outbox.hpp"

#include <algorithm>
#include <span>

#include "client-store/sql.hpp"
#include "platform/proto/message.hpp"

namespace quarnet {

namespace sqlite = platform::sqlite;
using boost::asio::awaitable;

namespace {

// A row as read, before its thread and content are made of it.
struct OutboxRow {
  std::int64_t seq = 0;
  std::vector<std::uint8_t> thread_key;
  bool group = false;
  std::int64_t target_ts = 0;
  std::int64_t ts = 0;
  bool deletion = false;
  bool needs_message = false;
  std::optional<std::vector<std::uint8_t>> content;
  std::int64_t state = 0;
  std::optional<std::string> failure;
  std::optional<std::int64_t> first_failed_at;
  std::int64_t tries = 0;
  std::vector<std::uint8_t> taken_by;
  std::optional<std::string> reaction_author;
};

// outbox_rows reads these columns by position, from 0 for seq to 13 for reaction_author, so a
// column added or moved here must be matched there. The callers append their own WHERE and ORDER
// BY.
constexpr std::string_view outbox_select =
    "SELECT seq, thread_key, is_group, target_ts, ts, deletion, content, state, failure, first_failed_at, "
    "needs_message, tries, taken_by, reaction_author FROM outbox";

// The account's reaction contents kept in the thread by the outbox's unsent rows the statement
// selects (bound: the thread key and the rows' own bindings after it) go: none of them went out.
// The content kept is the one the row sends, with its time.
constexpr std::string_view unsent_reactions_unkept =
    "DELETE FROM thread_messages\n"
    "WHERE thread_id = (SELECT id FROM threads WHERE group_master_key = ?1 OR recipient_id = ?1)\n"
    "  AND (ts, content_body) IN (SELECT ts, content FROM outbox WHERE reaction_author IS NOT NULL AND state != 2\n"
    "                             AND thread_key = ?1 AND ";

// The members as taken_by holds them: their ACIs one after another; a ragged end is left out.
std::vector<Uuid> members_of(std::span<const std::uint8_t> bytes) {
  std::vector<Uuid> members;
  // Stops when fewer than 16 bytes remain: 40 bytes give two members, at 0 and 16, and the last 8
  // are passed over.
  for (std::size_t at = 0; at + 16 <= bytes.size(); at += 16) {
    Uuid uuid{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 16, uuid.begin());
    members.push_back(uuid);
  }
  return members;
}

// Steps the statement to its end, or returns the first error and drops the rows read so far. An
// absent number becomes 0 and an absent key or member list is left empty, while content, failure,
// first_failed_at and reaction_author stay unset, as their absence has a meaning of its own.
sql::SqlResult<std::vector<OutboxRow>> outbox_rows(sqlite::CachedStatement& statement) {
  std::vector<OutboxRow> rows;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    OutboxRow read;
    read.seq = statement->read_int(0).value_or(0);
    if (auto key = statement->read_blob(1)) read.thread_key.assign(key->begin(), key->end());
    read.group = statement->read_int(2).value_or(0) != 0;
    read.target_ts = statement->read_int(3).value_or(0);
    read.ts = statement->read_int(4).value_or(0);
    read.deletion = statement->read_int(5).value_or(0) != 0;
    if (auto content = statement->read_blob(6)) read.content.emplace(content->begin(), content->end());
    read.state = statement->read_int(7).value_or(0);
    read.failure = statement->read_text(8);
    read.first_failed_at = statement->read_int(9);
    read.needs_message = statement->read_int(10).value_or(0) != 0;
    read.tries = statement->read_int(11).value_or(0);
    if (auto taken = statement->read_blob(12)) read.taken_by.assign(taken->begin(), taken->end());
    read.reaction_author = statement->read_text(13);
    rows.push_back(std::move(read));
  }
  return rows;
}

// The entries of the rows whose thread reads; a row whose thread key has another length is left
// out (it names nothing that can be sent or shown). A content that doesn't decode leaves the entry
// without a body: its sender stops it and says so, rather than it waiting, shown going out, for good.
std::vector<OutboxEntry> outbox_entries(std::vector<OutboxRow> rows) {
  std::vector<OutboxEntry> entries;
  for (OutboxRow& row : rows) {
    OutboxEntry entry;
    entry.seq = row.seq;
    // The flag decides which key length is right, 32 bytes for a group and 16 for a contact. The
    // check comes before the copy, which would otherwise run past the fixed array.
    if (row.group) {
      if (row.thread_key.size() != 32) continue;
      GroupMasterKey key{};
      std::copy(row.thread_key.begin(), row.thread_key.end(), key.begin());
      entry.thread = Thread::group(key);
    } else {
      if (row.thread_key.size() != 16) continue;
      Uuid uuid{};
      std::copy(row.thread_key.begin(), row.thread_key.end(), uuid.begin());
      entry.thread = Thread::contact(ServiceId::aci(uuid));
    }
    entry.target_ts = row.target_ts;
    entry.ts = row.ts;
    entry.deletion = row.deletion;
    entry.needs_message = row.needs_message;
    if (row.reaction_author) {
      // A reaction whose message's sender doesn't read names nothing that can be sent or shown.
      entry.reaction_author = ServiceId::parse(*row.reaction_author);
      if (!entry.reaction_author) continue;
    }
    if (row.content) {
      if (auto decoded = platform::proto::decode<brenik::proto::Content>(*row.content)) {
        if (auto body = brenik::proto::content_payload_from(std::move(*decoded))) entry.body = std::move(*body);
      }
    }
    // The clamp keeps the cast inside the enum: a stored 7 becomes Taken and a -1 becomes Waiting.
    entry.state = static_cast<OutboxState>(std::clamp<std::int64_t>(row.state, 0, 2));
    entry.failure = std::move(row.failure);
    entry.first_failed_at = row.first_failed_at;
    entry.tries = row.tries;
    entry.taken_by = members_of(row.taken_by);
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

// Works in one transaction and in a fixed order: what is needed from the older rows is used first,
// then the unsent ones are deleted, then the new row and `applied` are written. A step that fails
// returns before the commit, so the older rows and the thread stay as they were. Without a
// reaction_author the change is an edit or a deletion.
awaitable<StoreResult<std::int64_t>> Outbox::keep(const Thread& thread, std::int64_t target_ts, std::int64_t ts,
                                                  bool deletion, bool needs_message,
                                                  const brenik::proto::ContentPayload& body,
                                                  std::optional<ThreadMessageRow> applied,
                                                  std::optional<ServiceId> reaction_author) {
  std::optional<std::string> author;
  if (reaction_author) author = reaction_author->text();
  auto job = [key = thread_key_bytes(thread), group = thread.group_key() != nullptr, target_ts, ts, deletion,
              needs_message, content = content_body_bytes(body), applied = std::move(applied),
              author = std::move(author)](sqlite::Connection& connection) -> sql::SqlResult<std::int64_t> {
    auto transaction = connection.begin();
    if (!transaction) return std::unexpected(transaction.error());
    const std::span<const std::uint8_t> thread_key(key);
    // Has to come before the DELETE on outbox below: the statement finds the contents to remove
    // through the very rows which that DELETE takes away. Run after it, it would match nothing and
    // the replaced reaction would stay in the thread.
    if (author) {
      auto unkept =
          sql::execute(connection, std::string(unsent_reactions_unkept) + "target_ts = ?2 AND reaction_author = ?3)",
                       thread_key, target_ts, *author);
      if (!unkept) return std::unexpected(unkept.error());
    }
    // The members an earlier deletion of the message reached have it: another deletion passes them.
    std::optional<sqlite::Blob> reached;
    // Deletions in any state count, taken ones too, and they must be read before the DELETE below
    // removes the unsent ones. If an earlier deletion reached members A and B, the new row starts
    // with their 32 bytes.
    if (deletion) {
      auto statement =
          sql::prepare(connection,
                       "SELECT taken_by FROM outbox WHERE thread_key = ? AND target_ts = ? AND deletion = 1 "
                       "AND taken_by IS NOT NULL",
                       thread_key, target_ts);
      if (!statement) return std::unexpected(statement.error());
      auto earlier = sql::collect_rows(
          **statement, [](sqlite::Statement& row) { return row.read_blob(0).value_or(sqlite::Blob{}); });
      if (!earlier) return std::unexpected(earlier.error());
      for (const sqlite::Blob& taken : *earlier) {
        if (!reached) reached.emplace();
        reached->insert(reached->end(), taken.begin(), taken.end());
      }
    }
    // IS rather than =, because an edit or a deletion has NULL for reaction_author and = never
    // matches NULL. A deletion of message 1000 thus removes a waiting edit of it but leaves a
    // reaction to it alone. Taken rows stay, as the record of what went out.
    auto superseded = sql::execute(
        connection, "DELETE FROM outbox WHERE thread_key = ? AND target_ts = ? AND reaction_author IS ? AND state != ?",
        thread_key, target_ts, author, static_cast<std::int64_t>(OutboxState::Taken));
    if (!superseded) return std::unexpected(superseded.error());
    auto kept = sql::execute(
        connection,
        "INSERT INTO outbox (thread_key, is_group, target_ts, ts, deletion, needs_message,\n"
        "                    content, state, taken_by, reaction_author) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?)",
        thread_key, group, target_ts, ts, deletion, needs_message, std::span<const std::uint8_t>(content), reached,
        author);
    if (!kept) return std::unexpected(kept.error());
    // Read straight after the INSERT and before write_thread_message, as any insert made there on
    // this connection would change the value. The later calls find the row by it.
    const std::int64_t seq = connection.last_insert_rowid();
    if (applied) {
      if (auto written = write_thread_message(connection, *applied); !written) return std::unexpected(written.error());
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return seq;
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return *done;
}

// Selects state 0 alone, so failed changes are seen only through of_thread. The list can be
// shorter than the number of waiting rows, as outbox_entries leaves out those whose thread or
// reaction author doesn't read.
awaitable<StoreResult<std::vector<OutboxEntry>>> Outbox::waiting() {
  auto job = [](sqlite::Connection& connection) -> sql::SqlResult<std::vector<OutboxRow>> {
    auto statement = sql::prepare(connection, std::string(outbox_select) + " WHERE state = 0 ORDER BY seq");
    if (!statement) return std::unexpected(statement.error());
    return outbox_rows(*statement);
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return outbox_entries(std::move(*done));
}

// A failed change still comes with its content, which failed leaves in the row; a taken one has no
// body.
awaitable<StoreResult<std::vector<OutboxEntry>>> Outbox::of_thread(const Thread& thread) {
  auto job = [key =
                  thread_key_bytes(thread)](sqlite::Connection& connection) -> sql::SqlResult<std::vector<OutboxRow>> {
    auto statement = sql::prepare(connection, std::string(outbox_select) + " WHERE thread_key = ? ORDER BY seq",
                                  std::span<const std::uint8_t>(key));
    if (!statement) return std::unexpected(statement.error());
    return outbox_rows(*statement);
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return outbox_entries(std::move(*done));
}

// Marks the row, clears out expired ones and then looks for a newer change, in one transaction.
// The row stays, without content but with its taken_by, so a later deletion can still learn from
// it which members were reached.
awaitable<StoreResult<bool>> Outbox::taken(std::int64_t seq, std::int64_t now) {
  const std::int64_t kept_for = std::chrono::duration_cast<std::chrono::milliseconds>(outbox_taken_kept_for).count();
  auto job = [seq, now, kept_for](sqlite::Connection& connection) -> sql::SqlResult<bool> {
    auto transaction = connection.begin();
    if (!transaction) return std::unexpected(transaction.error());
    auto marked =
        sql::execute(connection, "UPDATE outbox SET content = NULL, state = 2, done_at = ? WHERE seq = ?", now, seq);
    if (!marked) return std::unexpected(marked.error());
    // The row marked just above has done_at equal to now, so it isn't removed here. Seven days are
    // 604,800,000 ms; a row exactly that old stays, as the comparison is strict.
    auto expired = sql::execute(connection, "DELETE FROM outbox WHERE state = 2 AND done_at < ?", now - kept_for);
    if (!expired) return std::unexpected(expired.error());
    // One replaced while it was going out (its row gone) has a later change standing for it.
    auto later = sql::fetch_aggregate(connection,
                                      "SELECT NOT EXISTS (SELECT 1 FROM outbox WHERE seq = ?1) OR EXISTS (\n"
                                      "    SELECT 1 FROM outbox o JOIN outbox t ON t.seq = ?1\n"
                                      "    WHERE o.thread_key = t.thread_key AND o.target_ts = t.target_ts\n"
                                      "      AND o.reaction_author IS t.reaction_author AND o.seq > t.seq\n"
                                      "      AND o.state != 2)",
                                      seq);
    if (!later) return std::unexpected(later.error());
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return later->value_or(0) != 0;
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return *done;
}

// coalesce keeps the time of the first failure while the count goes on: tries failing at 1000 and
// 5000 leave first_failed_at at 1000 and return 1, then 2. The state isn't touched, so a waiting
// change goes on waiting.
awaitable<StoreResult<std::int64_t>> Outbox::failed_try(std::int64_t seq, std::int64_t now) {
  auto job = [seq, now](sqlite::Connection& connection) -> sql::SqlResult<std::int64_t> {
    auto marked = sql::execute(
        connection, "UPDATE outbox SET first_failed_at = coalesce(first_failed_at, ?), tries = tries + 1 WHERE seq = ?",
        now, seq);
    if (!marked) return std::unexpected(marked.error());
    // A change replaced meanwhile (its row gone) has tried nothing: the one standing for it goes next.
    auto tries = sql::fetch_aggregate(connection, "SELECT coalesce((SELECT tries FROM outbox WHERE seq = ?), 0)", seq);
    if (!tries) return std::unexpected(tries.error());
    return tries->value_or(0);
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return *done;
}

// Reads the stored members, appends the new ones and writes the whole blob back. With A and B
// stored, a report of B and C gives the 48 bytes of A, B and C. The state stays as it is: only
// taken marks the change as done.
awaitable<StoreResult<void>> Outbox::taken_by(std::int64_t seq, std::vector<Uuid> members) {
  auto job = [seq, members = std::move(members)](sqlite::Connection& connection) -> sql::SqlResult<void> {
    auto read = sql::fetch_optional_bytes(connection, "SELECT taken_by FROM outbox WHERE seq = ?", seq);
    if (!read) return std::unexpected(read.error());
    if (!*read) return {};
    sqlite::Blob bytes = std::move(**read);
    const std::vector<Uuid> before = members_of(bytes);
    for (const Uuid& member : members) {
      if (std::ranges::find(before, member) == before.end()) bytes.insert(bytes.end(), member.begin(), member.end());
    }
    auto marked = sql::execute(connection, "UPDATE outbox SET taken_by = ? WHERE seq = ?", bytes, seq);
    if (!marked) return std::unexpected(marked.error());
    return {};
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return StoreResult<void>{};
}

// The thread key is read from the row first, because the statement that removes a reaction's
// content needs it and the caller gives only the seq. For an edit or a deletion that statement
// matches nothing, as it asks for a reaction_author. The row keeps its own content, so the change
// can still be sent when the user asks.
awaitable<StoreResult<bool>> Outbox::failed(std::int64_t seq, std::string why) {
  auto job = [seq, why = std::move(why)](sqlite::Connection& connection) -> sql::SqlResult<bool> {
    auto transaction = connection.begin();
    if (!transaction) return std::unexpected(transaction.error());
    auto thread_key = sql::fetch_optional_bytes(connection, "SELECT thread_key FROM outbox WHERE seq = ?", seq);
    if (!thread_key) return std::unexpected(thread_key.error());
    if (!*thread_key) return false;
    // Shares the transaction with the change of state below, so the thread can't go on showing a
    // reaction whose row is already marked failed.
    auto unkept = sql::execute(connection, std::string(unsent_reactions_unkept) + "seq = ?2)",
                               std::span<const std::uint8_t>(**thread_key), seq);
    if (!unkept) return std::unexpected(unkept.error());
    auto marked = sql::execute(connection, "UPDATE outbox SET state = 1, failure = ? WHERE seq = ?", why, seq);
    if (!marked) return std::unexpected(marked.error());
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return *marked > 0;
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return *done;
}

}  // namespace quarnet
