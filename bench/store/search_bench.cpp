// Message search on a history of a million messages, through the store and beside it the plain
// statement on the same file: every message of the scope walked newest first (the index of their
// times, or of their conversation), each checked for every word (lower(...) LIKE '%word%' on the
// body, or on a transcript of one of its attachments), until the limit's hits. The search should
// never be slower than that walk.
//
// The histories (each made once, kept under the temporary folder between runs): the million
// messages as written, each eight of twenty ordinary words, half of them in one conversation, ten
// in another; the same after ten edits of every message; and a file as the version before the
// present search index left it, which the store opens (and so upgrades), searches at once and
// builds its index behind, while pages are loaded.
//
// Each case prints its figures as counters: ovla_ms (the store's search request), plain_ms (the
// plain statement alone), plain_request_ms (the store's request made to take the plain walk: the
// same statement with the hits' details loaded, as ovla_ms has them), each the fastest of a few
// runs, and the hits. Run it on one core (taskset -c 0) for the figures to compare.

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/store/db/queries.hpp"
#include "core/store/db/schema.hpp"
#include "core/store/db/search_fold.hpp"
#include "core/store/db/search_index.hpp"
#include "core/store/open.hpp"
#include "core/store/text_forms.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/migrations.hpp"
#include "platform/sqlite/query_builder.hpp"

namespace {

using namespace ovla::core;
using Clock = std::chrono::steady_clock;

constexpr int message_count = 1'000'000;
constexpr int other_conversations = 998;
constexpr const char* common_words[] = {"alpha", "bravo", "charlie", "delta", "echo",   "foxtrot", "golf",
                                        "hotel", "india", "juliet",  "kilo",  "lima",   "mike",    "november",
                                        "oscar", "papa",  "quebec",  "romeo", "sierra", "tango"};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "search bench set-up failed: %s\n", what);
    std::abort();
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

ServiceId person(int n) {
  Uuid u{};
  u[0] = 0x40;
  u[14] = static_cast<std::uint8_t>(n >> 8);
  u[15] = static_cast<std::uint8_t>(n);
  return ServiceId::aci(u);
}
// The conversation of half the messages, and the one of ten.
ConversationId huge_conversation() { return ConversationId::direct(person(0)); }
ConversationId tiny_conversation() { return ConversationId::direct(person(1)); }

std::string some_body(std::mt19937& rng) {
  std::string body;
  for (int w = 0; w < 8; ++w) body += std::string(common_words[rng() % 20]) + " ";
  return body;
}

platform::sqlite::Connection connect(const std::filesystem::path& path) {
  platform::sqlite::OpenOptions options;
  options.mode = platform::sqlite::OpenMode::ReadWriteCreate;
  auto c = platform::sqlite::Connection::open(path, options);
  check(c.has_value(), "connect");
  check(ensure_search_fold_function(*c).has_value(), "functions");
  return std::move(*c);
}

// Writes the million messages straight into a file at the schema's version `version`, every one
// noted for the search index.
void fill(const std::filesystem::path& path, std::int64_t version) {
  auto c = connect(path);
  check(c.execute("PRAGMA journal_mode = WAL").has_value(), "wal");
  check(platform::sqlite::migrate(c, history_migrations().first(static_cast<std::size_t>(version))).has_value(),
        "migrate");
  auto tx = c.begin();
  check(tx.has_value(), "begin");
  std::vector<std::string> conversations;
  for (int i = 0; i < other_conversations + 2; ++i) {
    const std::string peer = service_id_display(person(i));
    auto r = c.prepare("INSERT INTO recipients (service_id) VALUES (?1)");
    (*r)->bind(1, peer);
    check((*r)->run().has_value(), "recipient");
    conversations.push_back(conversation_id_display(ConversationId::direct(person(i))));
    auto conv = c.prepare("INSERT INTO conversations (id, kind, peer) VALUES (?1, 'direct', ?2)");
    (*conv)->bind(1, conversations.back()).bind(2, peer);
    check((*conv)->run().has_value(), "conversation");
  }
  std::mt19937 rng(7);
  for (int i = 0; i < message_count; ++i) {
    // Every other message in the huge conversation, ten spread through the history in the tiny
    // one, the rest among the others.
    const int in = i % 2 == 0 ? 0 : i % 100'001 == 1 ? 1 : 2 + static_cast<int>(rng() % other_conversations);
    const std::string sender = service_id_display(person(in));
    auto m = c.prepare(
        "INSERT INTO messages (conversation_id, sender, sent_at, received_at, body, direction) "
        "VALUES (?1, ?2, ?3, ?3, ?4, 'incoming')");
    (*m)->bind(1, conversations[static_cast<std::size_t>(in)])
        .bind(2, sender)
        .bind(3, std::int64_t{1'600'000'000'000} + std::int64_t{i} * 1000)
        .bind(4, some_body(rng));
    check((*m)->run().has_value(), "message");
    if (i % 20 == 0) {
      auto a = c.prepare(
          "INSERT INTO attachments (message_id, backend_id, content_type, transcript, transcript_source) "
          "VALUES (?1, 'mock:a', 'audio/ogg', 'spoken words', 'local')");
      (*a)->bind(1, c.last_insert_rowid());
      check((*a)->run().has_value(), "attachment");
    }
  }
  check(c.execute("INSERT OR IGNORE INTO message_search_pending (message_id) SELECT id FROM messages").has_value(),
        "noted");
  check(tx->commit().has_value(), "commit");
}

// Every message's body written anew ten times, the index following each round.
void edit_every_message(platform::sqlite::Connection& c) {
  std::mt19937 rng(11);
  for (int round = 0; round < 10; ++round) {
    auto tx = c.begin();
    check(tx.has_value(), "begin");
    for (int id = 1; id <= message_count; ++id) {
      auto edit = c.prepare("UPDATE messages SET body = ?1, edited_at = ?2 WHERE id = ?3");
      (*edit)->bind(1, some_body(rng)).bind(2, std::int64_t{round}).bind(3, std::int64_t{id});
      check((*edit)->run().has_value(), "edit");
    }
    check(tx->commit().has_value(), "commit");
    check(search_index_catch_up(c).has_value(), "index");
  }
}

// The histories, made once and kept between runs.
std::filesystem::path histories() { return std::filesystem::temp_directory_path() / "ovla-search-bench-1"; }

std::filesystem::path history(const std::string& name) {
  const auto dir = histories() / name;
  const auto path = dir / "ovla.db";
  if (std::filesystem::exists(path)) return path;
  std::filesystem::create_directories(dir);
  const auto made = Clock::now();
  const auto partial = dir / "making.db";
  std::filesystem::remove(partial);
  if (name == "upgrade") {
    // The version before the present index: its messages noted, its index never built.
    fill(partial, 15);
  } else {
    fill(partial, static_cast<std::int64_t>(history_migrations().size()));
    auto c = connect(partial);
    check(search_index_catch_up(c).has_value(), "index");
    if (name == "edited") edit_every_message(c);
    check(c.execute("PRAGMA wal_checkpoint(TRUNCATE)").has_value(), "checkpoint");
  }
  std::filesystem::remove(dir / "making.db-wal");
  std::filesystem::remove(dir / "making.db-shm");
  std::filesystem::rename(partial, path);
  std::fprintf(stderr, "made the %s history in %.0f s\n", name.c_str(), ms_since(made) / 1000);
  return path;
}

struct OpenStore {
  explicit OpenStore(const std::filesystem::path& path) {
    auto opened = platform::runtime::block_on(io, store_open(path, StoreProfile::Signal));
    check(opened && *opened, "open");
    store.emplace(std::move(**opened));
  }
  ~OpenStore() { (void)platform::runtime::block_on(io, store->close()); }
  template <class T>
  T run(platform::runtime::Task<T> task) {
    auto r = platform::runtime::block_on(io, std::move(task));
    check(r.has_value(), "task");
    return std::move(*r);
  }
  boost::asio::io_context io;
  std::optional<Store> store;
};

OpenStore& store_on(const std::string& name) {
  static std::map<std::string, std::unique_ptr<OpenStore>> open;
  auto& slot = open[name];
  if (!slot) slot = std::make_unique<OpenStore>(history(name));
  return *slot;
}

// The plain statement's hits (their ids), on its own connection to the file.
std::vector<std::int64_t> plain_search(platform::sqlite::Connection& c, const std::optional<ConversationId>& scope,
                                       const std::string& query, std::uint32_t limit) {
  platform::sqlite::QueryBuilder sql("SELECT m.id FROM messages m");
  if (scope) {
    sql.push(" INDEXED BY messages_by_conversation WHERE m.deleted = 0 AND m.conversation_id = ")
        .push_bind(conversation_id_display(*scope));
  } else {
    sql.push(" INDEXED BY messages_by_time WHERE m.deleted = 0");
  }
  for (const auto& word : query_words(query)) {
    std::string pattern = "%";
    for (char ch : word) {
      if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
      pattern += ch;
    }
    pattern += '%';
    sql.push(" AND (lower(coalesce(m.body, '')) LIKE ")
        .push_bind(pattern)
        .push(
            " ESCAPE '\\' OR EXISTS (SELECT 1 FROM attachments a WHERE a.message_id = m.id AND "
            "lower(coalesce(a.transcript, '')) LIKE ")
        .push_bind(pattern)
        .push(" ESCAPE '\\'))");
  }
  sql.push(" ORDER BY m.sent_at DESC, m.sender ASC LIMIT ").push_bind(std::int64_t{limit});
  auto stmt = sql.build(c);
  check(stmt.has_value(), "plain statement");
  std::vector<std::int64_t> ids;
  while (true) {
    auto row = stmt->step();
    check(row.has_value(), "plain step");
    if (!*row) break;
    ids.push_back(stmt->read_int(0).value_or(0));
  }
  return ids;
}

// The fastest of a few runs (at least five, or as many as fit in a second): on a busy machine the
// others mostly measure the wait for a core.
template <class F>
double fastest_ms(F f) {
  double best = 1e18;
  const auto start = Clock::now();
  for (int run = 0; run < 5 || (run < 30 && ms_since(start) < 1000); ++run) {
    const auto at = Clock::now();
    f();
    best = std::min(best, ms_since(at));
  }
  return best;
}

struct Case {
  std::string history;
  std::optional<ConversationId> scope;
  std::string query;
  std::uint32_t limit = 50;
};

void BM_Search(benchmark::State& state, const Case& c) {
  auto& open = store_on(c.history);
  auto plain = connect(histories() / c.history / "ovla.db");
  std::vector<std::int64_t> plain_ids;
  std::size_t hits = 0;
  for (auto _ : state) {
    const double ovla = fastest_ms([&] {
      auto found = open.run(open.store->search_messages(c.scope, c.query, c.limit));
      check(found.has_value(), "search");
      hits = found->size();
    });
    const double by_plain = fastest_ms([&] { plain_ids = plain_search(plain, c.scope, c.query, c.limit); });
    check(hits == plain_ids.size(), "the same hits as the plain statement");
    // The store's own request made to take the plain walk, its hits' details loaded as every
    // search's are, on a second connection: the figure ovla_ms has the same work beside.
    SearchWays plain_way;
    plain_way.way = SearchWays::Way::Plain;
    const double by_plain_way = fastest_ms([&] {
      auto found = db_search_messages(plain, c.scope, c.query, c.limit, plain_way);
      check(found && found->size() == hits, "the plain way");
    });
    state.counters["ovla_ms"] = ovla;
    state.counters["plain_ms"] = by_plain;
    state.counters["plain_request_ms"] = by_plain_way;
    state.counters["hits"] = static_cast<double>(hits);
  }
}

#define OVLA_SEARCH_CASE(name, ...) \
  BENCHMARK_CAPTURE(BM_Search, name, Case{__VA_ARGS__})->Iterations(1)->Unit(benchmark::kMillisecond)

OVLA_SEARCH_CASE(alpha_ch_de, "fresh", std::nullopt, "alpha ch de");
OVLA_SEARCH_CASE(hotel_ec_de, "fresh", std::nullopt, "hotel ec de");
OVLA_SEARCH_CASE(ch_de_ec_foxtrot_hotel, "fresh", std::nullopt, "ch de ec foxtrot hotel");
OVLA_SEARCH_CASE(alpha_ch_de_limit_1000, "fresh", std::nullopt, "alpha ch de", 1000);
OVLA_SEARCH_CASE(alpha_xy_held_nowhere, "fresh", std::nullopt, "alpha xy");
OVLA_SEARCH_CASE(alpha_bravo, "fresh", std::nullopt, "alpha bravo");
OVLA_SEARCH_CASE(hotel_india_juliet_kilo_lima, "fresh", std::nullopt, "hotel india juliet kilo lima");
OVLA_SEARCH_CASE(spoken_words_in_transcripts, "fresh", std::nullopt, "spoken alpha");
OVLA_SEARCH_CASE(xy_in_huge_conversation, "fresh", huge_conversation(), "xy");
OVLA_SEARCH_CASE(alpha_ch_de_in_huge_conversation, "fresh", huge_conversation(), "alpha ch de");
OVLA_SEARCH_CASE(five_words_in_huge_conversation, "fresh", huge_conversation(), "hotel india juliet kilo lima");
OVLA_SEARCH_CASE(alpha_in_tiny_conversation, "fresh", tiny_conversation(), "alpha");
OVLA_SEARCH_CASE(five_words_in_tiny_conversation, "fresh", tiny_conversation(), "hotel india juliet kilo lima");
OVLA_SEARCH_CASE(edited_alpha_bravo, "edited", std::nullopt, "alpha bravo");
OVLA_SEARCH_CASE(edited_alpha_ch_de, "edited", std::nullopt, "alpha ch de");
OVLA_SEARCH_CASE(edited_hotel_india_juliet_kilo_lima, "edited", std::nullopt, "hotel india juliet kilo lima");
OVLA_SEARCH_CASE(edited_alpha_xy, "edited", std::nullopt, "alpha xy");

// The index's size: its rows' bytes, and its pages where SQLite can count them.
void BM_IndexSize(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* name : {"fresh", "edited"}) {
      auto c = connect(history(name));
      auto stmt = c.prepare("SELECT sum(length(ids)) + 16 * count(*) FROM message_search");
      check(stmt.has_value() && (*stmt)->step().has_value(), "size");
      state.counters[std::string(name) + "_index_mb"] = static_cast<double>((*stmt)->read_int(0).value_or(0)) / 1e6;
      auto pages = c.prepare("SELECT sum(pgsize) FROM dbstat WHERE name = 'message_search'");
      if (pages && (*pages)->step().value_or(false)) {
        state.counters[std::string(name) + "_index_pages_mb"] =
            static_cast<double>((*pages)->read_int(0).value_or(0)) / 1e6;
      }
      auto messages = c.prepare("SELECT sum(pgsize) FROM dbstat WHERE name = 'messages'");
      if (messages && (*messages)->step().value_or(false)) {
        state.counters[std::string(name) + "_messages_pages_mb"] =
            static_cast<double>((*messages)->read_int(0).value_or(0)) / 1e6;
      }
    }
  }
}
BENCHMARK(BM_IndexSize)->Iterations(1)->Unit(benchmark::kMillisecond);

// The first start after an upgrade: the store opens the file of the version before (the migration
// notes every message), searches at once, and builds its index between page loads; then quits
// half-way, and the rest of the build is timed slice by slice on the file as it was left.
void BM_FirstSearchAfterUpgrade(benchmark::State& state) {
  const auto dir = histories() / "upgrade-run";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(history("upgrade"), dir / "ovla.db");
  const std::string query = "alpha ch de";
  double plain_ms = 0;
  {
    auto plain = connect(dir / "ovla.db");
    plain_ms = fastest_ms([&] { (void)plain_search(plain, std::nullopt, query, 50); });
  }
  for (auto _ : state) {
    auto at = Clock::now();
    OpenStore open(dir / "ovla.db");
    state.counters["open_ms"] = ms_since(at);
    at = Clock::now();
    (void)open.run(open.store->get_app_state("profile"));
    state.counters["first_request_ms"] = ms_since(at);
    at = Clock::now();
    auto hits = open.run(open.store->search_messages(std::nullopt, query, 50));
    state.counters["first_search_ms"] = ms_since(at);
    state.counters["plain_ms"] = plain_ms;
    check(hits && hits->size() == 50, "first search");
    // Pages loaded while the store builds, a little apart.
    double longest = 0;
    double all = 0;
    int pages = 0;
    const auto building = Clock::now();
    while (ms_since(building) < 3000) {
      open.io.restart();
      open.io.run_for(std::chrono::milliseconds(7));
      at = Clock::now();
      auto page = open.run(open.store->messages_before(huge_conversation(), 50, std::nullopt));
      const double waited = ms_since(at);
      check(page && page->size() == 50, "page");
      longest = std::max(longest, waited);
      all += waited;
      ++pages;
    }
    state.counters["page_wait_max_ms"] = longest;
    state.counters["page_wait_mean_ms"] = all / pages;
    auto search = open.run(open.store->search_messages(std::nullopt, query, 50));
    check(search && search->size() == 50, "search while building");
  }
  // The rest of the build, on the file the store left (its progress kept).
  auto c = connect(dir / "ovla.db");
  auto left = c.prepare("SELECT count(*) FROM message_search_pending");
  check(left.has_value() && (*left)->step().has_value(), "left");
  state.counters["noted_left_after_quit"] = static_cast<double>((*left)->read_int(0).value_or(0));
  double longest_slice = 0;
  const auto start = Clock::now();
  for (bool more = true; more;) {
    const auto at = Clock::now();
    auto slice = search_index_catch_up(c, {.time = search_index_slice_time});
    check(slice.has_value(), "slice");
    more = *slice;
    longest_slice = std::max(longest_slice, ms_since(at));
  }
  state.counters["rest_of_build_s"] = ms_since(start) / 1000;
  state.counters["slice_max_ms"] = longest_slice;
  auto freed = c.prepare("PRAGMA freelist_count");
  check(freed.has_value() && (*freed)->step().has_value(), "free pages");
  state.counters["free_pages"] = static_cast<double>((*freed)->read_int(0).value_or(0));
}
BENCHMARK(BM_FirstSearchAfterUpgrade)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
