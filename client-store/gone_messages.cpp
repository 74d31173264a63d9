/*
 * Keeps a table of messages that no longer exist, keyed by sender and sending time, and answers
 * questions about it. Each coroutine turns its arguments into plain text, integers and key bytes,
 * gives a job owning them to store.run, and turns the rows and errors that come back into the
 * store's types. Ages are counted on the clock value kept in kv: record copies it into gone_at,
 * and the expiry compares gone_at with the time its caller passes, so both must be on the same
 * clock.
 */
#include "client-store/gone_messages.hpp"

#include <span>

#include "client-store/sql.hpp"
#include "client-store/thread_message_rows.hpp"

namespace quarnet {

namespace sqlite = platform::sqlite;
using boost::asio::awaitable;

awaitable<StoreResult<void>> GoneMessages::record(std::vector<GoneMessage> messages) {
  struct Row {
    std::string sender;
    std::int64_t ts = 0;
    std::optional<std::vector<std::uint8_t>> thread_key;
    bool deleted_here = false;
  };
  std::vector<Row> rows;
  rows.reserve(messages.size());
  for (const GoneMessage& message : messages) {
    std::optional<std::vector<std::uint8_t>> key;
    if (message.thread) key = thread_key_bytes(*message.thread);
    rows.push_back(Row{message.message.first.text(), message.message.second, std::move(key), message.deleted_here});
  }
  // The commit comes after the last row is written, so a failure on one row returns without
  // committing the rows before it.
  auto job = [rows = std::move(rows)](sqlite::Connection& connection) -> sql::SqlResult<void> {
    auto transaction = connection.begin();
    if (!transaction) return std::unexpected(transaction.error());
    for (const Row& row : rows) {
      std::optional<std::span<const std::uint8_t>> key;
      if (row.thread_key) key = std::span<const std::uint8_t>(*row.thread_key);
      // With no clock value in kv, gone_at is 0. A repeated message, even within one batch, merges
      // with its row: a missing thread is filled in but a known one stays, and the mark and time
      // can only rise. A row (no thread, 0, 500) recorded again as (T, 1, 900) becomes (T, 1,
      // 900).
      auto written = sql::execute(
          connection,
          "INSERT INTO gone_messages (sender_service_id, ts, thread_key, deleted_here, gone_at)\n"
          "            VALUES (?1, ?2, ?3, ?4, coalesce((SELECT value FROM kv WHERE key = 'received_online_ms'), 0))\n"
          "            ON CONFLICT (sender_service_id, ts) DO UPDATE SET\n"
          "                thread_key = coalesce(thread_key, excluded.thread_key),\n"
          "                deleted_here = max(deleted_here, excluded.deleted_here),\n"
          "                gone_at = max(gone_at, excluded.gone_at)",
          row.sender, row.ts, key, row.deleted_here);
      if (!written) return std::unexpected(written.error());
    }
    if (auto committed = transaction->commit(); !committed) return std::unexpected(committed.error());
    return {};
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return StoreResult<void>{};
}

awaitable<StoreResult<std::set<MessageKey>>> GoneMessages::among(std::vector<MessageKey> messages) {
  std::vector<std::pair<std::string, std::int64_t>> keys;
  keys.reserve(messages.size());
  for (const auto& [sender, ts] : messages) keys.emplace_back(sender.text(), ts);
  auto job = [keys = std::move(keys)](sqlite::Connection& connection) -> sql::SqlResult<std::vector<bool>> {
    std::vector<bool> found;
    for (const auto& [sender, ts] : keys) {
      // A failed query ends the job, while a missing row is an ordinary false; one answer is
      // pushed per key, in the keys' order.
      auto row = sql::fetch_optional_bytes(
          connection, "SELECT 1 FROM gone_messages WHERE sender_service_id = ? AND ts = ?", sender, ts);
      if (!row) return std::unexpected(row.error());
      found.push_back(row->has_value());
    }
    return found;
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  std::set<MessageKey> gone;
  // Answers pair with messages by position, so neither list may be reordered or filtered before
  // this loop.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if ((*done)[i]) gone.insert(messages[i]);
  }
  co_return gone;
}

awaitable<StoreResult<std::vector<MessageKey>>> GoneMessages::deleted_here(const Thread& thread) {
  // The key is computed before the co_await, so the job holds no reference to the caller's thread.
  auto job = [key = thread_key_bytes(thread)](
                 sqlite::Connection& connection) -> sql::SqlResult<std::vector<std::pair<std::string, std::int64_t>>> {
    auto statement = sql::prepare(connection,
                                  "SELECT sender_service_id, ts FROM gone_messages\n"
                                  "            WHERE thread_key = ? AND deleted_here ORDER BY ts",
                                  std::span<const std::uint8_t>(key));
    if (!statement) return std::unexpected(statement.error());
    std::vector<std::pair<std::string, std::int64_t>> rows;
    while (true) {
      auto row = (**statement).step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows.emplace_back((**statement).read_text(0).value_or(""), (**statement).read_int(1).value_or(0));
    }
    return rows;
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  std::vector<MessageKey> messages;
  for (const auto& [sender, ts] : *done) {
    // A sender that doesn't parse as a service id is skipped without failing the call; the rest
    // keep their order by ts.
    if (auto id = ServiceId::parse(sender)) messages.emplace_back(*id, ts);
  }
  co_return messages;
}

std::expected<void, sqlite::Error> gone_messages_expire(sqlite::Connection& connection, std::int64_t online) {
  // 30 days are 2,592,000,000 ms. At online 3,000,000,000 the cutoff is 408,000,000: a record at
  // 407,999,999 goes, and one at exactly 408,000,000 stays.
  const std::int64_t kept_for = std::chrono::duration_cast<std::chrono::milliseconds>(gone_kept_for).count();
  auto expired = sql::execute(connection, "DELETE FROM gone_messages WHERE gone_at < ?", online - kept_for);
  if (!expired) return std::unexpected(expired.error());
  return {};
}

}  // namespace quarnet
