/*
 * Stores and looks up the timers that messages set, one row per sender and message time. The write
 * runs on the caller's connection, so its row is committed or rolled back with the caller's other
 * changes. The two lookups instead hand a job to the store, await it and turn a database error
 * into a ClientStoreError.
 */
#include "client-store/timers_set.hpp"

#include <span>

#include "client-store/sql.hpp"
#include "client-store/thread_message_rows.hpp"

namespace quarnet {

namespace sqlite = platform::sqlite;
using boost::asio::awaitable;

std::expected<void, sqlite::Error> timer_set_in_passing_write(sqlite::Connection& connection,
                                                              std::span<const std::uint8_t> thread_key,
                                                              const TimerSetInPassing& set) {
  // A second write for the same sender and time succeeds but changes nothing: after a timer of 60,
  // writing 30 leaves 60.
  auto written = sql::execute(connection,
                              "INSERT INTO timers_set_in_passing (sender_service_id, ts, thread_key, timer)\n"
                              "            VALUES (?, ?, ?, ?) ON CONFLICT DO NOTHING",
                              set.message.first.text(), set.message.second, thread_key, set.timer);
  if (!written) return std::unexpected(written.error());
  return {};
}

awaitable<StoreResult<std::optional<std::uint32_t>>> TimersSetInPassing::set_by(const MessageKey& message) {
  // The job owns copies of the sender and time, so it doesn't depend on the caller's key while it
  // waits to run.
  auto job = [sender = message.first.text(),
              ts = message.second](sqlite::Connection& connection) -> sql::SqlResult<std::optional<std::uint32_t>> {
    auto statement = sql::prepare(
        connection, "SELECT timer FROM timers_set_in_passing WHERE sender_service_id = ? AND ts = ?", sender, ts);
    if (!statement) return std::unexpected(statement.error());
    auto row = (**statement).step();
    if (!row) return std::unexpected(row.error());
    // No row gives an empty optional, which callers must keep apart from a stored 0, a timer
    // turned off.
    if (!*row) return std::optional<std::uint32_t>{};
    // The bounds match the range of uint32_t, so the narrowing cast below can't change the value.
    auto timer = sql::read_checked_int(**statement, 0, 0, UINT32_MAX);
    if (!timer) return std::unexpected(timer.error());
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(timer->value_or(0)));
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  co_return *done;
}

awaitable<StoreResult<std::vector<TimerSetInPassing>>> TimersSetInPassing::of_thread(const Thread& thread) {
  struct Row {
    std::string sender;
    std::int64_t ts = 0;
    std::uint32_t timer = 0;
  };
  auto job = [key = thread_key_bytes(thread)](sqlite::Connection& connection) -> sql::SqlResult<std::vector<Row>> {
    // Messages with equal times are ordered by sender, which keeps the order the same on every
    // read.
    auto statement = sql::prepare(connection,
                                  "SELECT sender_service_id, ts, timer FROM timers_set_in_passing\n"
                                  "            WHERE thread_key = ? ORDER BY ts, sender_service_id",
                                  std::span<const std::uint8_t>(key));
    if (!statement) return std::unexpected(statement.error());
    return sql::collect_rows(**statement, [](sqlite::Statement& row) -> sql::SqlResult<Row> {
      auto timer = sql::read_checked_int(row, 2, 0, UINT32_MAX);
      if (!timer) return std::unexpected(timer.error());
      return Row{row.read_text(0).value_or(""), row.read_int(1).value_or(0),
                 static_cast<std::uint32_t>(timer->value_or(0))};
    });
  };
  auto done = co_await store.run(std::move(job));
  if (!done) co_return std::unexpected(ClientStoreError::db(done.error()));
  std::vector<TimerSetInPassing> settings;
  for (const Row& row : *done) {
    // A row whose sender doesn't parse is skipped and the others are still returned, so the list
    // can be shorter than the table's rows.
    if (auto sender = ServiceId::parse(row.sender)) settings.push_back(TimerSetInPassing{{*sender, row.ts}, row.timer});
  }
  co_return settings;
}

}  // namespace quarnet
