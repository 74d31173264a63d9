// One pass of disappearing messages over a history of 100,000 messages with timers, 1,000 of them
// due: the store's pass (expire_due, through the index of expiry times) beside finding the same
// messages as a store without that index would, by reading every message. Each reports its time
// and what SQLite did to find the due messages: the query plan, the rows stepped through by a
// full scan, and the virtual machine's steps. The due messages are the oldest 1,000, as the
// messages of one timer expire in the order they came, or scattered through the history (every
// hundredth, as with timers of many lengths), where each removal touches pages of its own. The
// pass runs on the store's worker thread: its time is the wall time (the CPU column is the
// waiting thread's).

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/store/db/schema.hpp"
#include "bench/store/fresh_history.hpp"
#include "core/store/open.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/sqlite/connection.hpp"

namespace {

using namespace ovla::core;

constexpr int message_count = 100'000;
constexpr int due_count = 1'000;
constexpr std::int64_t base = 1'700'000'000'000;
// The pass runs at this time: the first due_count messages are due, the others a day later.
constexpr std::int64_t now = base + message_count;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "expiry bench set-up failed: %s\n", what);
    std::abort();
  }
}

enum class Due { Oldest, Scattered };

// The history, written straight into the file: one conversation whose every message has a five
// minutes' timer, started; every fifth message has a reaction, every twentieth a downloaded
// picture, and every tenth quotes the one before it.
void fill(const std::filesystem::path& path, Due layout) {
  auto c = std::optional(fresh_history(path));
  auto tx = c->begin();
  check(tx.has_value(), "begin");
  const std::string peer = "00000000-0000-4000-8000-000000000002";
  const std::string conversation = "direct:" + peer;
  check(c->execute("INSERT INTO recipients (service_id) VALUES ('" + peer + "')").has_value(), "recipient");
  check(c->execute("INSERT INTO conversations (id, kind, peer, expire_timer) VALUES ('" + conversation +
                   "', 'direct', '" + peer + "', 300)")
            .has_value(),
        "conversation");
  for (int i = 0; i < message_count; ++i) {
    const std::int64_t sent_at = base + i;
    // The others expire a day later.
    const bool due = layout == Due::Oldest ? i < due_count : i % (message_count / due_count) == 0;
    const std::int64_t expires_at = due ? now - 1 : now + 86'400'000;
    auto m = c->prepare(
        "INSERT INTO messages (conversation_id, sender, sent_at, received_at, body, quote_sender, quote_sent_at, "
        "quote_preview, direction, expire_timer, expire_started_at, expires_at) "
        "VALUES (?1, ?2, ?3, ?3, 'a message that disappears', ?4, ?5, ?6, 'incoming', 300, ?7, ?8)");
    const bool quotes = i % 10 == 1;
    (*m)->bind(1, conversation)
        .bind(2, peer)
        .bind(3, sent_at)
        .bind(4, quotes ? std::optional<std::string>(peer) : std::nullopt)
        .bind(5, quotes ? std::optional<std::int64_t>(sent_at - 1) : std::nullopt)
        .bind(6, quotes ? std::optional<std::string>("a message that disappears") : std::nullopt)
        .bind(7, expires_at - 300'000)
        .bind(8, expires_at);
    check((*m)->run().has_value(), "message");
  }
  check(c->execute("INSERT INTO reactions (message_id, sender, emoji) SELECT id, sender, '+' FROM messages "
                   "WHERE id % 5 = 0")
            .has_value(),
        "reactions");
  check(c->execute("INSERT INTO attachments (message_id, backend_id, content_type, status, local_path) "
                   "SELECT id, 'mock:a', 'image/png', 'downloaded', '/data/attachments/' || id || '.png' "
                   "FROM messages WHERE id % 20 = 0")
            .has_value(),
        "attachments");
  check(tx->commit().has_value(), "commit");
}

// The bench's folder, removed at the end.
struct BenchDir {
  BenchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovla-expiry-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~BenchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

const std::filesystem::path& bench_dir() {
  static const BenchDir dir;
  return dir.path;
}

const std::filesystem::path& history(Due layout) {
  static const std::filesystem::path oldest = [] {
    fill(bench_dir() / "oldest.db", Due::Oldest);
    return bench_dir() / "oldest.db";
  }();
  static const std::filesystem::path scattered = [] {
    fill(bench_dir() / "scattered.db", Due::Scattered);
    return bench_dir() / "scattered.db";
  }();
  return layout == Due::Oldest ? oldest : scattered;
}

// A fresh copy of the history for one pass.
std::filesystem::path fresh_copy(Due layout) {
  const auto copy = bench_dir() / "ovla.db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(copy.string() + suffix);
  std::filesystem::copy_file(history(layout), copy);
  return copy;
}

// What SQLite does to find the due messages with `sql`: its plan, the rows a full scan stepped
// through and the virtual machine's steps, as counters of the benchmark (the plan printed once).
void report_finding(benchmark::State& state, const char* name, const std::filesystem::path& path,
                    const std::string& sql) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open");
  sqlite3_stmt* plan = nullptr;
  check(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &plan, nullptr) == SQLITE_OK, "plan");
  std::string text;
  while (sqlite3_step(plan) == SQLITE_ROW) {
    text += (text.empty() ? "" : "; ") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(plan, 3)));
  }
  sqlite3_finalize(plan);
  std::fprintf(stderr, "%s: %s\n", name, text.c_str());
  sqlite3_stmt* find = nullptr;
  check(sqlite3_prepare_v2(db, sql.c_str(), -1, &find, nullptr) == SQLITE_OK, "find");
  int found = 0;
  while (sqlite3_step(find) == SQLITE_ROW) ++found;
  check(found == due_count, "found");
  state.counters["fullscan_rows"] = sqlite3_stmt_status(find, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
  state.counters["vm_steps"] = sqlite3_stmt_status(find, SQLITE_STMTSTATUS_VM_STEP, 0);
  sqlite3_finalize(find);
  sqlite3_close(db);
}

const std::string due_by_index =
    "SELECT id, conversation_id, sender, sent_at FROM messages INDEXED BY messages_expiring "
    "WHERE expires_at <= " +
    std::to_string(now) + " ORDER BY expires_at, id LIMIT " + std::to_string(due_count);
const std::string due_by_scan =
    "SELECT id, conversation_id, sender, sent_at FROM messages NOT INDEXED "
    "WHERE expire_started_at + expire_timer * 1000 <= " +
    std::to_string(now) + " ORDER BY expire_started_at + expire_timer * 1000, id LIMIT " + std::to_string(due_count);

// Before: the due messages found by reading every message, as without the index of expiry times.
void BM_FindDueByScan100k(benchmark::State& state) {
  const auto path = fresh_copy(Due::Oldest);
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open");
  for (auto _ : state) {
    sqlite3_stmt* find = nullptr;
    check(sqlite3_prepare_v2(db, due_by_scan.c_str(), -1, &find, nullptr) == SQLITE_OK, "find");
    int found = 0;
    while (sqlite3_step(find) == SQLITE_ROW) ++found;
    check(found == due_count, "found");
    sqlite3_finalize(find);
  }
  sqlite3_close(db);
  report_finding(state, "finding the due messages by a scan", path, due_by_scan);
}
BENCHMARK(BM_FindDueByScan100k)->Unit(benchmark::kMillisecond);

// After: the store's whole pass, due messages found through the index and removed with their
// reactions, attachments' rows, receipts, mentions and quotes' previews, in one transaction.
void BM_ExpiryPass100k(benchmark::State& state, Due layout) {
  boost::asio::io_context io;
  for (auto _ : state) {
    state.PauseTiming();
    auto opened = platform::runtime::block_on(io, store_open(fresh_copy(layout), StoreProfile::Signal));
    check(opened && *opened, "store");
    Store store = std::move(**opened);
    state.ResumeTiming();
    auto expired = platform::runtime::block_on(io, store.expire_due(now, due_count));
    state.PauseTiming();
    check(expired && *expired && (*expired)->size() == due_count, "pass");
    check(platform::runtime::block_on(io, store.close()).has_value(), "close");
    state.ResumeTiming();
  }
  report_finding(state, "finding the due messages by the index", fresh_copy(layout), due_by_index);
}
BENCHMARK_CAPTURE(BM_ExpiryPass100k, oldest_due, Due::Oldest)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_CAPTURE(BM_ExpiryPass100k, scattered_due, Due::Scattered)->Unit(benchmark::kMillisecond)->Iterations(10);

// What the loop asks after each write that may set a timer: the next expiry, from the index's first
// entry.
void BM_NextExpiry100k(benchmark::State& state) {
  boost::asio::io_context io;
  auto opened = platform::runtime::block_on(io, store_open(fresh_copy(Due::Oldest), StoreProfile::Signal));
  check(opened && *opened, "store");
  Store store = std::move(**opened);
  for (auto _ : state) {
    auto next = platform::runtime::block_on(io, store.next_expiry());
    check(next && *next && **next == std::optional<std::uint64_t>(now - 1), "next");
  }
  check(platform::runtime::block_on(io, store.close()).has_value(), "close");
}
BENCHMARK(BM_NextExpiry100k)->Unit(benchmark::kMicrosecond);

}  // namespace
