// The history store's open and writes: opening a history of 100,000 messages, and writing
// messages one request at a time.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>

#include "core/store/db/schema.hpp"
#include "core/store/open.hpp"
#include "core/store/store.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/database.hpp"

namespace {

using platform::sqlite::Connection;

constexpr int conversations = 100;

std::filesystem::path temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ovla-bench-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "store bench set-up failed: %s\n", what);
    std::abort();
  }
}

// A migrated history marked "signal" with `messages` messages over 100 direct conversations.
void fill(const std::filesystem::path& path, int messages) {
  platform::sqlite::OpenOptions options;
  options.mode = platform::sqlite::OpenMode::ReadWriteCreate;
  options.journal_mode = "WAL";
  options.foreign_keys = true;
  auto c = Connection::open(path, options);
  must(c.has_value(), "connect");
  must(ovla::core::history_migrate(*c).has_value(), "migrate");
  auto tx = c->begin();
  must(tx.has_value(), "begin");
  must(c->execute("INSERT INTO app_state (key, value) VALUES ('profile', 'signal')").has_value(), "mark");
  for (int i = 0; i < conversations; ++i) {
    auto person = c->prepare("INSERT INTO recipients (service_id, profile_name) VALUES (?1, ?2)");
    (*person)->bind(1, "r" + std::to_string(i)).bind(2, "Person " + std::to_string(i));
    must((*person)->run().has_value(), "recipient");
    auto conv = c->prepare("INSERT INTO conversations (id, kind, peer) VALUES (?1, 'direct', ?2)");
    (*conv)->bind(1, "direct:r" + std::to_string(i)).bind(2, "r" + std::to_string(i));
    must((*conv)->run().has_value(), "conversation");
  }
  for (int i = 0; i < messages; ++i) {
    auto m = c->prepare(
        "INSERT INTO messages (conversation_id, sender, sent_at, received_at, body, direction)"
        " VALUES (?1, ?2, ?3, ?3, ?4, 'incoming')");
    int who = i % conversations;
    (*m)->bind(1, "direct:r" + std::to_string(who))
        .bind(2, "r" + std::to_string(who))
        .bind(3, std::int64_t{1'700'000'000'000} + i)
        .bind(4, "a message of ordinary length, about as long as most chat lines are");
    must((*m)->run().has_value(), "message");
  }
  must(tx->commit().has_value(), "commit");
}

// store_open on an existing, marked history: inspection, file preparation, connect, migration
// check, task start and profile claim; then Close.
void BM_OpenHistoryOf100kMessages(benchmark::State& state) {
  auto dir = temp_dir();
  auto path = dir / "ovla.db";
  fill(path, 100'000);
  for (auto _ : state) {
    boost::asio::io_context io;
    auto store = platform::runtime::block_on(io, ovla::core::store_open(path, ovla::core::StoreProfile::Signal));
    must(store.has_value() && store->has_value(), "open");
    auto closed = platform::runtime::block_on(io, (*store)->close());
    must(closed.has_value() && closed->has_value(), "close");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenHistoryOf100kMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

// One message per job, as the store writes what a backend reports: a transaction with the
// message row and the conversation's activity, run on the worker thread and awaited on the loop.
platform::runtime::Task<void> insert_messages(platform::sqlite::Database& db, benchmark::State& state) {
  std::int64_t sent_at = 1'800'000'000'000;
  for (auto _ : state) {
    ++sent_at;
    auto job = [sent_at](Connection& c) -> std::expected<void, platform::sqlite::Error> {
      auto tx = c.begin();
      if (!tx) return std::unexpected(tx.error());
      auto m = c.prepare(
          "INSERT INTO messages (conversation_id, sender, sent_at, received_at, body, direction)"
          " VALUES ('direct:r1', 'r1', ?1, ?1, 'hello there', 'incoming') RETURNING id");
      if (!m) return std::unexpected(m.error());
      (*m)->bind(1, sent_at);
      if (auto row = (*m)->step(); !row) return std::unexpected(row.error());
      (*m)->reset();  // a statement still in progress would keep the commit from finishing
      auto conv = c.prepare(
          "UPDATE conversations SET last_activity = max(coalesce(last_activity, 0), ?1),"
          " unread_count = unread_count + 1 WHERE id = 'direct:r1'");
      if (!conv) return std::unexpected(conv.error());
      (*conv)->bind(1, sent_at);
      if (auto r = (*conv)->run(); !r) return std::unexpected(r.error());
      return tx->commit();
    };
    auto done = co_await db.run(std::move(job));
    must(done.has_value(), "insert");
  }
}

void BM_InsertMessages(benchmark::State& state) {
  auto dir = temp_dir();
  auto path = dir / "ovla.db";
  fill(path, 0);
  boost::asio::io_context io;
  platform::sqlite::OpenOptions options;
  options.journal_mode = "WAL";
  options.synchronous = "NORMAL";
  options.foreign_keys = true;
  auto db = platform::runtime::block_on(io, platform::sqlite::Database::open(path, options));
  must(db.has_value() && db->has_value(), "open");
  must(platform::runtime::block_on(io, insert_messages(**db, state)).has_value(), "run");
  state.SetItemsProcessed(state.iterations());
  (void)platform::runtime::block_on(io, (*db)->close());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_InsertMessages)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A burst of 10,000 incoming messages as backend events through the store, written one request
// (and one transaction) per event, beside the same burst in one request and one transaction.
std::vector<ovla::core::BackendEvent> message_burst(std::uint64_t first_sent_at, int count) {
  std::vector<ovla::core::BackendEvent> burst;
  burst.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    ovla::core::Uuid u{};
    u[0] = static_cast<std::uint8_t>(1 + i % conversations);
    ovla::core::MessageRecord m;
    m.sender = ovla::core::ServiceId::aci(u);
    m.conversation = ovla::core::ConversationId::direct(m.sender);
    m.sent_at = first_sent_at + static_cast<std::uint64_t>(i);
    m.body = "a message of ordinary length, about as long as most chat lines are";
    burst.push_back(ovla::core::BackendEvent{ovla::core::BackendEvent::Message{std::move(m)}});
  }
  return burst;
}

constexpr int burst_size = 10'000;

platform::runtime::Task<void> write_bursts(ovla::core::Store store, benchmark::State& state, bool together) {
  std::uint64_t sent_at = 1'800'000'000'000;
  for (auto _ : state) {
    auto burst = message_burst(sent_at, burst_size);
    sent_at += burst_size;
    if (together) {
      auto written = co_await store.apply_events(std::move(burst));
      must(written.has_value() && written->size() == burst_size, "burst");
    } else {
      for (auto& event : burst) {
        auto written = co_await store.apply_event(std::move(event));
        must(written.has_value(), "event");
      }
    }
  }
}

void write_burst_bench(benchmark::State& state, bool together) {
  auto dir = temp_dir();
  auto path = dir / "ovla.db";
  fill(path, 0);
  boost::asio::io_context io;
  auto store = platform::runtime::block_on(io, ovla::core::store_open(path, ovla::core::StoreProfile::Signal));
  must(store.has_value() && store->has_value(), "open");
  must(platform::runtime::block_on(io, write_bursts(**store, state, together)).has_value(), "run");
  state.SetItemsProcessed(state.iterations() * burst_size);
  (void)platform::runtime::block_on(io, (*store)->close());
  std::filesystem::remove_all(dir);
}

void BM_BurstOf10kOneByOne(benchmark::State& state) { write_burst_bench(state, false); }
void BM_BurstOf10kInOneTransaction(benchmark::State& state) { write_burst_bench(state, true); }
// The CPU column counts every thread of the process (the store's worker does the writing), so it
// stays meaningful on a busy machine where the wall time also holds waits for a processor.
BENCHMARK(BM_BurstOf10kOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_BurstOf10kInOneTransaction)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace
