// The history store's reads on a large history: the conversation list with 5,000 conversations,
// a 200-message page deep in a conversation of 100,000 messages, and two-word searches over them
// (by the search index, and by the scan the store ran before it), forty-word searches, and phrases
// of ordinary words beside the scan.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/db/schema.hpp"
#include "core/store/db/search_fold.hpp"
#include "core/store/db/search_index.hpp"
#include "bench/store/fresh_history.hpp"
#include "core/store/open.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/migrations.hpp"

namespace {

using namespace ovla::core;

constexpr int conversation_count = 5000;
constexpr int message_count = 100000;
// The words the message bodies are made of, eight each.
constexpr const char* common_words[] = {"alpha", "bravo", "charlie", "delta", "echo",   "foxtrot", "golf",
                                        "hotel", "india", "juliet",  "kilo",  "lima",   "mike",    "november",
                                        "oscar", "papa",  "quebec",  "romeo", "sierra", "tango"};

ServiceId person(int n) {
  Uuid u{};
  u[0] = 0x40;
  u[12] = static_cast<std::uint8_t>(n >> 24);
  u[13] = static_cast<std::uint8_t>(n >> 16);
  u[14] = static_cast<std::uint8_t>(n >> 8);
  u[15] = static_cast<std::uint8_t>(n);
  return ServiceId::aci(u);
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "store bench set-up failed: %s\n", what);
    std::abort();
  }
}

// Writes the history straight into a fresh file, much faster than through the store.
void fill(const std::filesystem::path& path, int messages) {
  auto c = std::optional(fresh_history(path));
  auto tx = c->begin();
  check(tx.has_value(), "begin");
  std::mt19937 rng(7);

  for (int i = 0; i < conversation_count; ++i) {
    std::string peer = service_id_display(person(i));
    auto r = c->prepare("INSERT INTO recipients (service_id, contact_name, phone) VALUES (?1, ?2, ?3)");
    (*r)->bind(1, peer).bind(2, "Contact " + std::to_string(i)).bind(3, "+1555" + std::to_string(i));
    check((*r)->run().has_value(), "recipient");
    auto conv = c->prepare(
        "INSERT INTO conversations (id, kind, peer, last_activity, unread_count) VALUES (?1, 'direct', ?2, ?3, ?4)");
    (*conv)->bind(1, "direct:" + peer).bind(2, peer).bind(3, std::int64_t{1'700'000'000'000} + i).bind(4, i % 7);
    check((*conv)->run().has_value(), "conversation");
    if (i % 50 == 0) {
      auto s = c->prepare("INSERT INTO conversation_state (conversation_id, pinned, draft) VALUES (?1, ?2, 'draft')");
      (*s)->bind(1, "direct:" + peer).bind(2, i / 50);
      check((*s)->run().has_value(), "state");
    }
  }

  // One long conversation with the first contact; every message has a few details.
  const std::string peer = service_id_display(person(0));
  const std::string conversation = "direct:" + peer;
  for (int i = 0; i < messages; ++i) {
    std::string body;
    for (int w = 0; w < 8; ++w) body += std::string(common_words[rng() % 20]) + " ";
    if (i % 1000 == 0) body += "needle haystack";
    auto m = c->prepare(
        "INSERT INTO messages (conversation_id, sender, sent_at, received_at, body, direction) "
        "VALUES (?1, ?2, ?3, ?3, ?4, 'incoming')");
    (*m)->bind(1, conversation).bind(2, peer).bind(3, std::int64_t{1'600'000'000'000} + i * 1000).bind(4, body);
    check((*m)->run().has_value(), "message");
    std::int64_t id = c->last_insert_rowid();
    // Noted for the search index as the store notes the messages it adds: before its attachments,
    // whose trigger then finds it noted (noted after them, it would pass for taken in already).
    auto note = c->prepare("INSERT INTO message_search_pending (message_id) VALUES (?1) ON CONFLICT DO NOTHING");
    (*note)->bind(1, id);
    check((*note)->run().has_value(), "noted");
    if (i % 5 == 0) {
      auto r = c->prepare("INSERT INTO reactions (message_id, sender, emoji) VALUES (?1, ?2, '👍')");
      (*r)->bind(1, id).bind(2, peer);
      check((*r)->run().has_value(), "reaction");
    }
    if (i % 20 == 0) {
      auto a = c->prepare(
          "INSERT INTO attachments (message_id, backend_id, content_type, transcript, transcript_source) "
          "VALUES (?1, 'mock:a', 'audio/ogg', 'spoken words', 'local')");
      (*a)->bind(1, id);
      check((*a)->run().has_value(), "attachment");
    }
  }
  check(search_index_catch_up(*c).has_value(), "search index");
  check(tx->commit().has_value(), "commit");
}

struct Fixture {
  explicit Fixture(int messages) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ovla-store-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    fill(dir / "ovla.db", messages);
    auto opened = platform::runtime::block_on(io, store_open(dir / "ovla.db", StoreProfile::Signal));
    check(opened && *opened, "open");
    store.emplace(std::move(**opened));
  }
  ~Fixture() {
    (void)platform::runtime::block_on(io, store->close());
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  template <class T>
  T run(platform::runtime::Task<T> task) {
    auto r = platform::runtime::block_on(io, std::move(task));
    check(r.has_value(), "task");
    return std::move(*r);
  }

  std::filesystem::path dir;
  boost::asio::io_context io;
  std::optional<Store> store;
};

// The process's CPU time, the store's worker thread included: on a busy machine the wall figure
// mostly measures the wait for a core.
double process_cpu_ms() {
  timespec at{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &at);
  return static_cast<double>(at.tv_sec) * 1e3 + static_cast<double>(at.tv_nsec) / 1e6;
}

struct CpuCounter {
  benchmark::State& state;
  double start = process_cpu_ms();
  ~CpuCounter() {
    state.counters["process_cpu_ms"] =
        benchmark::Counter((process_cpu_ms() - start) / static_cast<double>(state.iterations()));
  }
};

Fixture& fixture() {
  static Fixture f(message_count);
  return f;
}

// The same reads on a history of 1,000,000 messages.
Fixture& large_fixture() {
  static Fixture f(1'000'000);
  return f;
}

void BM_ConversationList5k(benchmark::State& state) {
  auto& f = fixture();
  CpuCounter cpu{state};
  for (auto _ : state) {
    auto rows = f.run(f.store->load_conversations());
    check(rows && rows->size() == conversation_count, "list");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ConversationList5k)->Unit(benchmark::kMillisecond);

// Where the list's time goes: the store's two reads alone (the settings rows, then every
// conversation in index order, its person's names beside it), stepped through on a second
// connection without turning rows into records, and the round trip through the store's worker.
void BM_ConversationList5kQueryOnly(benchmark::State& state) {
  auto& f = fixture();
  platform::sqlite::OpenOptions options;
  options.mode = platform::sqlite::OpenMode::ReadOnly;
  auto c = platform::sqlite::Connection::open(f.dir / "ovla.db", options);
  check(c.has_value(), "second connection");
  for (auto _ : state) {
    int rows = 0;
    for (const char* sql : {"SELECT conversation_id, hidden, archived, pinned, muted_until, draft, allowed, notify, "
                            "remote_transcription FROM conversation_state",
                            "SELECT id, title, last_activity, unread_count, peer_contact_name, peer_profile_name, "
                            "peer_phone FROM conversations INDEXED BY conversations_by_activity "
                            "ORDER BY last_activity DESC, id"}) {
      auto stmt = c->prepare(sql);
      check(stmt.has_value(), "prepare");
      while (true) {
        auto row = (*stmt)->step();
        check(row.has_value(), "step");
        if (!*row) break;
        ++rows;
      }
    }
    check(rows == conversation_count + conversation_count / 50, "rows");
  }
}
BENCHMARK(BM_ConversationList5kQueryOnly)->Unit(benchmark::kMillisecond);

void BM_StoreRoundTrip(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto value = f.run(f.store->get_app_state("profile"));
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_StoreRoundTrip)->Unit(benchmark::kMicrosecond);

// The newest page, and a page just after the oldest messages of the 100,000.
void BM_Page200(benchmark::State& state) {
  auto& f = state.range(1) == 1 ? large_fixture() : fixture();
  const auto conversation = ConversationId::direct(person(0));
  std::optional<MessageRef> cursor;
  if (state.range(0) == 1) cursor = MessageRef{1'600'000'000'000ull + 1000 * 1000, person(0)};
  for (auto _ : state) {
    auto page = f.run(f.store->messages_before(conversation, 200, cursor));
    check(page && page->size() == 200, "page");
    benchmark::DoNotOptimize(page);
  }
  state.SetLabel(std::string(state.range(0) == 1 ? "deep in history" : "newest") +
                 (state.range(1) == 1 ? " of 1,000,000" : " of 100,000"));
}
BENCHMARK(BM_Page200)->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);

void BM_SearchTwoWords100k(benchmark::State& state) {
  auto& f = fixture();
  CpuCounter cpu{state};
  for (auto _ : state) {
    auto hits = f.run(f.store->search_messages(std::nullopt, "needle Haystack", 50));
    check(hits && hits->size() == 50, "search");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchTwoWords100k)->Unit(benchmark::kMillisecond);

void BM_SearchTwoWords1M(benchmark::State& state) {
  auto& f = large_fixture();
  CpuCounter cpu{state};
  for (auto _ : state) {
    auto hits = f.run(f.store->search_messages(std::nullopt, "needle Haystack", 50));
    check(hits && hits->size() == 50, "search");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchTwoWords1M)->Unit(benchmark::kMillisecond);

// The search as the store ran it before its indexes: each word looked for on its own in every
// message (search_contains_all with that word alone), the matches then sorted newest first (no
// transcript holds these words, so the transcripts are not looked at), on a second connection:
// the figures to compare. NOT INDEXED keeps SQLite from walking the messages by time, which the
// store's search now does itself.
void search_by_scan(Fixture& f, benchmark::State& state, const std::vector<std::string>& words, std::size_t expected) {
  platform::sqlite::OpenOptions options;
  options.mode = platform::sqlite::OpenMode::ReadOnly;
  auto c = platform::sqlite::Connection::open(f.dir / "ovla.db", options);
  check(c.has_value() && ensure_search_fold_function(*c).has_value(), "second connection");
  std::string sql =
      "SELECT m.conversation_id, m.id, m.sender, m.sent_at, m.body FROM messages m NOT INDEXED WHERE m.deleted = 0";
  CpuCounter cpu{state};
  for (const auto& word : words) sql += " AND search_contains_all('" + word + "', m.body)";
  sql += " ORDER BY m.sent_at DESC, m.sender ASC LIMIT 50";
  for (auto _ : state) {
    auto stmt = c->prepare(sql);
    check(stmt.has_value(), "prepare");
    std::size_t rows = 0;
    while (true) {
      auto row = (*stmt)->step();
      check(row.has_value(), "step");
      if (!*row) break;
      ++rows;
    }
    (*stmt)->reset();
    check(rows == expected, "rows");
  }
}

void BM_SearchTwoWords100kByScan(benchmark::State& state) {
  search_by_scan(fixture(), state, {"needle", "haystack"}, 50);
}
BENCHMARK(BM_SearchTwoWords100kByScan)->Unit(benchmark::kMillisecond);

void BM_SearchTwoWords1MByScan(benchmark::State& state) {
  search_by_scan(large_fixture(), state, {"needle", "haystack"}, 50);
}
BENCHMARK(BM_SearchTwoWords1MByScan)->Unit(benchmark::kMillisecond);

// Two words that many messages hold (one in eight holds both): through the index alone, some
// 120,000 messages (12,000 of 100,000) would be looked up and ordered; the search reads the newest
// messages instead and stops at the fiftieth hit. The scan reads every message either way.
void search_common_words(Fixture& f, benchmark::State& state) {
  CpuCounter cpu{state};
  for (auto _ : state) {
    auto hits = f.run(f.store->search_messages(std::nullopt, "alpha bravo", 50));
    check(hits && hits->size() == 50, "search");
    benchmark::DoNotOptimize(hits);
  }
}
void BM_SearchCommonWords100k(benchmark::State& state) { search_common_words(fixture(), state); }
BENCHMARK(BM_SearchCommonWords100k)->Unit(benchmark::kMillisecond);

void BM_SearchCommonWords1M(benchmark::State& state) { search_common_words(large_fixture(), state); }
BENCHMARK(BM_SearchCommonWords1M)->Unit(benchmark::kMillisecond);

void BM_SearchCommonWords1MByScan(benchmark::State& state) {
  search_by_scan(large_fixture(), state, {"alpha", "bravo"}, 50);
}
BENCHMARK(BM_SearchCommonWords1MByScan)->Unit(benchmark::kMillisecond);

// Searches of forty different words, run as one statement however many words there are. Held:
// pieces of "needle" and "haystack" (two to eight letters, the shortest too short for the index),
// all of them held by one message in 1,000. Nowhere: the twenty common words and the first three
// letters of each, every one held by many messages and all of them by none.
std::string forty_held_words() {
  std::vector<std::string> pieces;
  for (std::size_t length = 2; pieces.size() < 40; ++length) {
    for (std::string_view word : {"needle", "haystack"}) {
      for (std::size_t at = 0; at + length <= word.size() && pieces.size() < 40; ++at) {
        std::string piece(word.substr(at, length));
        if (std::find(pieces.begin(), pieces.end(), piece) == pieces.end()) pieces.push_back(piece);
      }
    }
  }
  std::string query;
  for (const auto& piece : pieces) query += piece + " ";
  return query;
}

std::string forty_words_held_nowhere() {
  std::string query;
  for (const char* word : common_words) query += std::string(word) + " " + std::string(word, 3) + " ";
  return query;
}

void search_large(benchmark::State& state, const std::string& query, std::size_t expected) {
  auto& f = large_fixture();
  CpuCounter cpu{state};
  for (auto _ : state) {
    auto hits = f.run(f.store->search_messages(std::nullopt, query, 50));
    check(hits && hits->size() == expected, "search");
    benchmark::DoNotOptimize(hits);
  }
}
void BM_SearchFortyWords1M(benchmark::State& state) { search_large(state, forty_held_words(), 50); }
BENCHMARK(BM_SearchFortyWords1M)->Unit(benchmark::kMillisecond);

void BM_SearchFortyWordsHeldNowhere1M(benchmark::State& state) { search_large(state, forty_words_held_nowhere(), 0); }
BENCHMARK(BM_SearchFortyWordsHeldNowhere1M)->Unit(benchmark::kMillisecond);

// Phrases a user might type, each word held by one message in three (one in a thousand for
// "needle" and "haystack"), searched through the store and beside it by the scan of the same
// words: the more ordinary words a phrase has, the fewer messages hold them all (1,439 of the
// million hold the five, 28 the seven).
std::vector<std::string> words_of(const std::string& query) {
  std::vector<std::string> words;
  for (std::size_t at = 0; at < query.size();) {
    const std::size_t end = std::min(query.find(' ', at), query.size());
    if (end > at) words.push_back(query.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

void BM_SearchPhrase1M(benchmark::State& state, const std::string& query, std::size_t expected) {
  search_large(state, query, expected);
}
void BM_SearchPhrase1MByScan(benchmark::State& state, const std::string& query, std::size_t expected) {
  search_by_scan(large_fixture(), state, words_of(query), expected);
}

#define OVLA_PHRASE_BENCH(name, query, expected)                                              \
  BENCHMARK_CAPTURE(BM_SearchPhrase1M, name, query, expected)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_SearchPhrase1MByScan, name, query, expected)->Unit(benchmark::kMillisecond)

OVLA_PHRASE_BENCH(three_common_words, "alpha bravo charlie", 50);
OVLA_PHRASE_BENCH(five_common_words, "alpha bravo charlie delta echo", 50);
OVLA_PHRASE_BENCH(seven_common_words, "alpha bravo charlie delta echo foxtrot golf", 28);
OVLA_PHRASE_BENCH(two_common_words_and_a_rare_one, "alpha bravo needle", 50);
OVLA_PHRASE_BENCH(forty_common_words_held_nowhere, forty_words_held_nowhere(), 0);
// "a" and "in" are too short for the search index.
OVLA_PHRASE_BENCH(short_words_mixed_with_long_ones, "a needle in haystack", 50);

// The same search as the store ran it before (each word through the search folding and LIKE, the
// transcripts through a subquery per message), on a second connection: the figure to compare.
void BM_SearchTwoWords100kAsBefore(benchmark::State& state) {
  auto& f = fixture();
  platform::sqlite::OpenOptions options;
  options.mode = platform::sqlite::OpenMode::ReadOnly;
  auto c = platform::sqlite::Connection::open(f.dir / "ovla.db", options);
  check(c.has_value() && ensure_search_fold_function(*c).has_value(), "second connection");
  std::string sql = "SELECT m.conversation_id, m.id, m.sender, m.sent_at, m.body FROM messages m WHERE m.deleted = 0";
  for (const char* pattern : {"'%needle%'", "'%haystack%'"}) {
    sql += std::string(" AND (search_fold(coalesce(m.body, '')) LIKE ") + pattern +
           " ESCAPE '\\' OR EXISTS (SELECT 1 FROM attachments a WHERE a.message_id = m.id"
           " AND search_fold(coalesce(a.transcript, '')) LIKE " +
           pattern + " ESCAPE '\\'))";
  }
  sql += " ORDER BY m.sent_at DESC, m.sender ASC LIMIT 50";
  for (auto _ : state) {
    auto stmt = c->prepare(sql);
    check(stmt.has_value(), "prepare");
    int rows = 0;
    while (true) {
      auto row = (*stmt)->step();
      check(row.has_value(), "step");
      if (!*row) break;
      ++rows;
    }
    (*stmt)->reset();
    check(rows == 50, "rows");
  }
}
BENCHMARK(BM_SearchTwoWords100kAsBefore)->Unit(benchmark::kMillisecond);

}  // namespace
