// Message search on a history of a million messages, through the store and beside it the plain
// statement on the same file: every message of the scope walked newest first (the index of their
// times, or of their conversation), each checked for every word (lower(...) LIKE '%word%' on the
// body, or on a transcript of one of its attachments), until the limit's hits, each hit's row of
// the columns a search returns. Each case checks that the store finds the very messages the
// statement finds, in its order.
//
// The histories (each made once, kept under the temporary folder between runs, by their size and
// the schema's version: TMPDIR=/dev/shm keeps them in memory, a few GB at a million messages),
// written as the store writes them (each message noted for the search
// index as it is added, its attachments after it), the index then built as the store builds it:
// - "fresh": each message eight of twenty ordinary words, half of them in one conversation, ten in
//   another; "edited": the same after ten edits of every message;
// - "natural": text of a 40,000-word vocabulary drawn with Zipf-like frequencies (the commonest an
//   English article, the rarest held by a few messages), messages of three to twenty words and one
//   in a hundred of hundreds, some capitals, some punctuation, some non-ASCII letters;
// - "rich": text as people write it (rich_text.hpp), searched at limits 1, 10 and 50, over every
//   conversation and within the largest, and right after a burst of 1,000 edits and 1,000 new
//   messages (the first searches since, while the index's backlog waits for the store's upkeep);
// - "removed", "natural-removed" and "rich-removed": those with three messages in ten removed just
//   before (the search index not yet caught up on them);
// - "upgrade": the version before the present search index, with unread messages counted in every
//   conversation, which the store opens (and so upgrades), searches at once and builds its index
//   behind, while pages are loaded.
//
// Each case prints its figures as counters: ovla_ms (the store's search request), plain_ms (the
// plain statement alone), ratio (ovla_ms / plain_ms), plain_request_ms (the store's request made to
// take the plain walk: the same statement with the hits' details loaded, as ovla_ms has them), each
// the fastest of a few runs taken in turns, and the hits. Run it on one core (taskset -c 0) for the figures to
// compare. OVLA_SEARCH_BENCH_MESSAGES sets the histories' size (default 1,000,000).

#include <benchmark/benchmark.h>
#include <time.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench/store/rich_text.hpp"
#include "core/store/db/queries.hpp"
#include "core/store/db/schema.hpp"
#include "core/store/db/search_fold.hpp"
#include "core/store/db/search_index.hpp"
#include "core/store/db/upkeep.hpp"
#include "core/store/open.hpp"
#include "core/store/text_forms.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/sqlite/connection.hpp"
#include "platform/sqlite/migrations.hpp"
#include "platform/sqlite/query_builder.hpp"

namespace {

using namespace ovla::core;
using ovla::bench::RichText;
using Clock = std::chrono::steady_clock;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "search bench set-up failed: %s\n", what);
    std::abort();
  }
}

int message_count() {
  static const int count = [] {
    const char* text = std::getenv("OVLA_SEARCH_BENCH_MESSAGES");
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : 1'000'000;
  }();
  return count;
}

constexpr int other_conversations = 998;
constexpr const char* common_words[] = {"alpha", "bravo", "charlie", "delta", "echo",   "foxtrot", "golf",
                                        "hotel", "india", "juliet",  "kilo",  "lima",   "mike",    "november",
                                        "oscar", "papa",  "quebec",  "romeo", "sierra", "tango"};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The time the calling thread has spent working, in ms (no waits for the disk or for a core).
double thread_work_ms() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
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

// The natural-text histories' words, commonest first: English's commonest words, then made-up
// words of two to twelve letters (a few with a non-ASCII letter).
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out = {"the", "of",   "and",  "to",   "a",   "in",   "is", "it",   "you",  "that",
                                    "he",  "was",  "for",  "on",   "are", "with", "as", "his",  "they", "be",
                                    "at",  "have", "this", "from", "or",  "had",  "by", "word", "but",  "what"};
    std::unordered_set<std::string> seen(out.begin(), out.end());
    constexpr const char* onsets[] = {"b", "c", "d", "f", "g",  "h",  "k",  "l",  "m",  "n",  "p",  "r",
                                      "s", "t", "v", "w", "st", "tr", "ch", "sh", "br", "pl", "gr", "th"};
    constexpr const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "y", "é"};
    constexpr const char* codas[] = {"", "", "", "n", "r", "s", "t", "l", "m", "ck", "nd", "st", "ng"};
    std::mt19937 rng(3);
    while (out.size() < 40'000) {
      std::string word;
      const int syllables = 1 + static_cast<int>(rng() % 4);
      for (int s = 0; s < syllables; ++s) {
        word += onsets[rng() % std::size(onsets)];
        // One vowel in a hundred non-ASCII.
        const auto vowel = rng() % 100 == 0 ? std::size(vowels) - 1 : rng() % (std::size(vowels) - 1);
        word += vowels[vowel];
        word += codas[rng() % std::size(codas)];
      }
      if (word.size() >= 2 && word.size() <= 12 && seen.insert(word).second) out.push_back(word);
    }
    return out;
  }();
  return words;
}

// A natural-text message: words drawn by their Zipf-like frequencies (the word of rank r about
// as often as 1 / r^1.07), three to twenty of them, one message in a hundred of 200 to 600; the
// first word sometimes capitalised, some words followed by punctuation.
class NaturalText {
 public:
  NaturalText() {
    double sum = 0;
    for (std::size_t rank = 0; rank < vocabulary().size(); ++rank) {
      sum += 1 / std::pow(static_cast<double>(rank + 1), 1.07);
      cumulative_.push_back(sum);
    }
  }
  std::string message(std::mt19937& rng) const {
    std::uniform_real_distribution<double> draw(0, cumulative_.back());
    const int words = rng() % 100 == 0 ? 200 + static_cast<int>(rng() % 401) : 3 + static_cast<int>(rng() % 18);
    std::string text;
    for (int w = 0; w < words; ++w) {
      const auto rank =
          static_cast<std::size_t>(std::ranges::upper_bound(cumulative_, draw(rng)) - cumulative_.begin());
      std::string word = vocabulary()[std::min(rank, vocabulary().size() - 1)];
      if (w == 0 && rng() % 3 == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
      if (!text.empty()) text += ' ';
      text += word;
      if (rng() % 12 == 0) text += rng() % 2 == 0 ? "," : ".";
    }
    return text;
  }

 private:
  std::vector<double> cumulative_;
};

// Words of the vocabulary by their role in a case.
std::string word(std::size_t rank) { return vocabulary()[rank]; }
std::string words(std::size_t first, std::size_t count) {
  std::string query;
  for (std::size_t rank = first; rank < first + count; ++rank) query += word(rank) + " ";
  return query;
}

platform::sqlite::Connection connect(const std::filesystem::path& path) {
  platform::sqlite::OpenOptions options;
  options.mode = platform::sqlite::OpenMode::ReadWriteCreate;
  options.foreign_keys = true;
  auto c = platform::sqlite::Connection::open(path, options);
  check(c.has_value(), "connect");
  check(ensure_search_fold_function(*c).has_value(), "functions");
  return std::move(*c);
}

enum class Text { TwentyWords, Natural, Rich };

const ovla::bench::RichText& rich() {
  static const ovla::bench::RichText text(message_count());
  return text;
}

// Writes the messages straight into a file at the schema's version `version` as the store writes
// them: each message noted for the search index as it is added, then its attachment (one message
// in twenty has a voice note's transcript), whose trigger finds the message already noted.
void fill(const std::filesystem::path& path, std::int64_t version, Text text) {
  auto c = connect(path);
  check(c.execute("PRAGMA journal_mode = WAL").has_value(), "wal");
  check(history_migrate(c, history_migrations().first(static_cast<std::size_t>(version))).has_value(), "migrate");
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
  const NaturalText natural;
  std::mt19937 rng(7);
  for (int i = 0; i < message_count(); ++i) {
    // Every other message in the huge conversation, ten spread through the history in the tiny
    // one, the rest among the others; rich text's conversations of their own sizes.
    const int in = text == Text::Rich                    ? rich().conversation(rng)
                   : i % 2 == 0                          ? 0
                   : i % (message_count() / 10 + 1) == 1 ? 1
                                                         : 2 + static_cast<int>(rng() % other_conversations);
    const std::string sender = service_id_display(person(in));
    auto m = c.prepare(
        "INSERT INTO messages (conversation_id, sender, sent_at, received_at, body, direction) "
        "VALUES (?1, ?2, ?3, ?3, ?4, 'incoming')");
    (*m)->bind(1, conversations[static_cast<std::size_t>(in)])
        .bind(2, sender)
        .bind(3, std::int64_t{1'600'000'000'000} + std::int64_t{i} * 1000)
        .bind(4, text == Text::Rich      ? rich().message(rng, i, in)
                 : text == Text::Natural ? natural.message(rng)
                                         : some_body(rng));
    check((*m)->run().has_value(), "message");
    const std::int64_t id = c.last_insert_rowid();
    auto note = c.prepare("INSERT INTO message_search_pending (message_id) VALUES (?1) ON CONFLICT DO NOTHING");
    (*note)->bind(1, id);
    check((*note)->run().has_value(), "noted");
    if (i % 20 == 0) {
      auto a = c.prepare(
          "INSERT INTO attachments (message_id, backend_id, content_type, transcript, transcript_source) "
          "VALUES (?1, 'mock:a', 'audio/ogg', ?2, 'local')");
      (*a)->bind(1, id).bind(2, text == Text::Rich ? rich().transcript(rng) : std::string("spoken words"));
      check((*a)->run().has_value(), "attachment");
    }
  }
  check(tx->commit().has_value(), "commit");
}

// Every message's body written anew ten times, the index following each round.
void edit_every_message(platform::sqlite::Connection& c) {
  std::mt19937 rng(11);
  for (int round = 0; round < 10; ++round) {
    auto tx = c.begin();
    check(tx.has_value(), "begin");
    for (int id = 1; id <= message_count(); ++id) {
      auto edit = c.prepare("UPDATE messages SET body = ?1, edited_at = ?2 WHERE id = ?3");
      (*edit)->bind(1, some_body(rng)).bind(2, std::int64_t{round}).bind(3, std::int64_t{id});
      check((*edit)->run().has_value(), "edit");
    }
    check(tx->commit().has_value(), "commit");
    check(search_index_catch_up(c).has_value(), "index");
  }
}

// The histories, made once and kept between runs.
std::filesystem::path histories() {
  return std::filesystem::temp_directory_path() /
         ("ovla-search-bench-" + std::to_string(message_count()) + "-v" + std::to_string(history_migrations().size()));
}

std::filesystem::path history(const std::string& name);

// A copy of a history as of now, whatever the log holds (a store may have the file open).
void copy_history(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::remove(to);
  auto source = connect(from);
  auto copy = source.prepare("VACUUM INTO ?1");
  check(copy.has_value(), "copy");
  (*copy)->bind(1, to.string());
  check((*copy)->run().has_value(), "copy");
}

// Three messages in ten removed from a copy of `from`, spread through the history (their
// attachments with them), just before the searches.
void remove_three_in_ten(const std::filesystem::path& from, const std::filesystem::path& to) {
  copy_history(from, to);
  auto c = connect(to);
  check(c.execute("PRAGMA journal_mode = WAL").has_value(), "wal");
  check(c.execute("DELETE FROM messages WHERE (id * 2654435761) % 10 < 3").has_value(), "removed");
}

std::filesystem::path history(const std::string& name) {
  const auto dir = histories() / name;
  const auto path = dir / "ovla.db";
  if (std::filesystem::exists(path)) return path;
  std::filesystem::create_directories(dir);
  const auto made = Clock::now();
  const auto partial = dir / "making.db";
  std::filesystem::remove(partial);
  if (name == "upgrade") {
    // The version before the present index: its messages noted, its index never built; unread
    // messages counted in every conversation, as that version counted them (the upgrade flags each).
    fill(partial, 15, Text::TwentyWords);
    auto c = connect(partial);
    check(c.execute("UPDATE conversations SET unread_count = CASE WHEN rowid = 1 THEN 1000 ELSE 20 END").has_value(),
          "unread counts");
  } else if (name == "removed" || name.ends_with("-removed")) {
    remove_three_in_ten(history(name == "removed" ? "fresh" : name.substr(0, name.size() - 8)), partial);
  } else {
    fill(partial, static_cast<std::int64_t>(history_migrations().size()),
         name == "natural" ? Text::Natural
         : name == "rich"  ? Text::Rich
                           : Text::TwentyWords);
    auto c = connect(partial);
    check(search_index_catch_up(c).has_value(), "index");
    if (name == "edited") edit_every_message(c);
  }
  {
    auto c = connect(partial);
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

// A hit as both sides tell it: the message's time and sender.
using Hit = std::pair<std::int64_t, std::string>;

std::vector<Hit> hits_of(const std::vector<SearchHit>& found) {
  std::vector<Hit> hits;
  for (const auto& hit : found) {
    hits.emplace_back(static_cast<std::int64_t>(hit.message.sent_at), service_id_display(hit.message.sender));
  }
  return hits;
}

// The plain statement's hits, on its own connection to the file; std::nullopt when SQLite refuses
// it (a word longer than its LIKE patterns may be).
std::optional<std::vector<Hit>> plain_statement(platform::sqlite::Connection& c,
                                                const std::optional<ConversationId>& scope, const std::string& query,
                                                std::uint32_t limit) {
  platform::sqlite::QueryBuilder sql(
      "SELECT m.conversation_id, m.id, m.sender, m.sent_at, m.body, m.quote_sender, m.quote_sent_at, "
      "m.quote_preview, m.edited_at, m.deleted, m.direction, m.status FROM messages m");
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
  std::vector<Hit> hits;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    hits.emplace_back(stmt->read_int(3).value_or(0), stmt->read_text(2).value_or(""));
  }
  return hits;
}

std::vector<Hit> plain_search(platform::sqlite::Connection& c, const std::optional<ConversationId>& scope,
                              const std::string& query, std::uint32_t limit) {
  auto hits = plain_statement(c, scope, query, limit);
  check(hits.has_value(), "plain step");
  return std::move(*hits);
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

// The fastest run of each of a few ways, taken in turns (at least five rounds, or as many as fit in
// two seconds): a load that comes and goes on the machine weighs on each alike, so their ratios hold.
template <class... F>
std::array<double, sizeof...(F)> fastest_of_each_ms(F... f) {
  std::array<double, sizeof...(F)> best;
  best.fill(1e18);
  const auto start = Clock::now();
  for (int round = 0; round < 5 || (round < 30 && ms_since(start) < 2000); ++round) {
    std::size_t way = 0;
    (
        [&] {
          const auto at = Clock::now();
          f();
          best[way] = std::min(best[way], ms_since(at));
          ++way;
        }(),
        ...);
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
  std::vector<Hit> hits;
  std::optional<std::vector<Hit>> plain_hits;
  for (auto _ : state) {
    // The store's own request made to take the plain walk, its hits' details loaded as every
    // search's are, on a second connection: the figure ovla_ms has the same work beside. Where
    // SQLite refuses the statement, its hits are the ones to equal.
    SearchWays plain_way;
    plain_way.way = SearchWays::Way::Plain;
    std::vector<Hit> plain_way_hits;
    const auto [ovla, by_plain, by_plain_way] = fastest_of_each_ms(
        [&] {
          auto found = open.run(open.store->search_messages(c.scope, c.query, c.limit));
          check(found.has_value(), "search");
          hits = hits_of(*found);
        },
        [&] { plain_hits = plain_statement(plain, c.scope, c.query, c.limit); },
        [&] {
          auto found = db_search_messages(plain, c.scope, c.query, c.limit, plain_way);
          check(found.has_value(), "the plain way");
          plain_way_hits = hits_of(*found);
        });
    check(hits == plain_hits.value_or(plain_way_hits), "the plain statement's hits");
    check(hits == plain_way_hits, "the plain way");
    state.counters["ovla_ms"] = ovla;
    state.counters["plain_ms"] = plain_hits ? by_plain : by_plain_way;
    state.counters["ratio"] = ovla / (plain_hits ? by_plain : by_plain_way);
    state.counters["plain_request_ms"] = by_plain_way;
    state.counters["hits"] = static_cast<double>(hits.size());
    if (!plain_hits) state.counters["statement_refused"] = 1;
  }
}

#define OVLA_SEARCH_CASE(name, ...) \
  BENCHMARK_CAPTURE(BM_Search, name, Case{__VA_ARGS__})->Iterations(1)->Unit(benchmark::kMillisecond)

OVLA_SEARCH_CASE(alpha_ch_de, "fresh", std::nullopt, "alpha ch de");
OVLA_SEARCH_CASE(hotel_ec_de, "fresh", std::nullopt, "hotel ec de");
OVLA_SEARCH_CASE(ch_de_ec_foxtrot_hotel, "fresh", std::nullopt, "ch de ec foxtrot hotel");
OVLA_SEARCH_CASE(alpha_ch_de_limit_1000, "fresh", std::nullopt, "alpha ch de", 1000);
OVLA_SEARCH_CASE(alpha_limit_1000, "fresh", std::nullopt, "alpha", 1000);
OVLA_SEARCH_CASE(alpha_xy_held_nowhere, "fresh", std::nullopt, "alpha xy");
OVLA_SEARCH_CASE(alpha_bravo, "fresh", std::nullopt, "alpha bravo");
OVLA_SEARCH_CASE(hotel_india_juliet_kilo_lima, "fresh", std::nullopt, "hotel india juliet kilo lima");
// Seven common words that few messages hold together.
OVLA_SEARCH_CASE(seven_words_rare_together, "fresh", std::nullopt, "mike november oscar papa quebec romeo sierra");
// A word whose grams every message nearly holds, but no message the word.
OVLA_SEARCH_CASE(echarlie_held_nowhere, "fresh", std::nullopt, "echarlie");
OVLA_SEARCH_CASE(echarlie_in_huge_conversation, "fresh", huge_conversation(), "echarlie");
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
OVLA_SEARCH_CASE(edited_echarlie_held_nowhere, "edited", std::nullopt, "echarlie");
// Right after three messages in ten were removed.
OVLA_SEARCH_CASE(removed_alpha_xy_held_nowhere, "removed", std::nullopt, "alpha xy");
OVLA_SEARCH_CASE(removed_echarlie_held_nowhere, "removed", std::nullopt, "echarlie");
OVLA_SEARCH_CASE(removed_alpha_bravo, "removed", std::nullopt, "alpha bravo");

// Natural text: the commonest word, a common one, two common ones, a rare one (some thirty
// messages hold it), the rarest (a few), one held nowhere though all its grams are common (two
// common words run together), the seven commonest words, a rare word with two common ones.
OVLA_SEARCH_CASE(natural_the_limit_1000, "natural", std::nullopt, "the", 1000);
OVLA_SEARCH_CASE(natural_common_word, "natural", std::nullopt, word(40));
OVLA_SEARCH_CASE(natural_two_common_words, "natural", std::nullopt, words(30, 2));
OVLA_SEARCH_CASE(natural_rare_word, "natural", std::nullopt, word(20'000));
OVLA_SEARCH_CASE(natural_rarest_word, "natural", std::nullopt, word(39'999));
OVLA_SEARCH_CASE(natural_word_held_nowhere, "natural", std::nullopt, word(60) + word(61));
OVLA_SEARCH_CASE(natural_seven_commonest_words, "natural", std::nullopt, words(0, 7));
OVLA_SEARCH_CASE(natural_rare_word_and_two_common_ones, "natural", std::nullopt,
                 word(31) + " " + word(15'000) + " " + word(45));
OVLA_SEARCH_CASE(natural_rare_word_in_huge_conversation, "natural", huge_conversation(), word(20'000));
OVLA_SEARCH_CASE(natural_word_held_nowhere_in_huge_conversation, "natural", huge_conversation(), word(60) + word(61));
OVLA_SEARCH_CASE(natural_removed_word_held_nowhere, "natural-removed", std::nullopt, word(60) + word(61));
OVLA_SEARCH_CASE(natural_removed_rare_word, "natural-removed", std::nullopt, word(20'000));

// The index's size beside the messages table's: the bytes of its blocks, and the pages of all its
// tables (the blocks, the counts, the listed words and their trigrams) and of the messages table;
// the blocks' bytes and rows by kind of gram (the rows of one message alone apart), and the file's
// free pages. The histories with three messages in ten removed are measured on a copy once the
// index has taken the removed messages out.
void BM_IndexSize(benchmark::State& state) {
  for (auto _ : state) {
    for (const std::string name :
         {"fresh", "edited", "natural", "removed", "natural-removed", "rich", "rich-removed"}) {
      auto path = history(name);
      if (name.ends_with("removed")) {
        const auto copy = histories() / ("size-of-" + name + ".db");
        copy_history(path, copy);
        auto c = connect(copy);
        check(search_index_catch_up(c).has_value(), "index");
        path = copy;
      }
      auto c = connect(path);
      auto bytes = c.prepare("SELECT sum(length(ids)) + 16 * count(*) FROM message_search");
      check(bytes.has_value() && (*bytes)->step().has_value(), "size");
      state.counters[name + "_blocks_mb"] = static_cast<double>((*bytes)->read_int(0).value_or(0)) / 1e6;
      auto pages = c.prepare(
          "SELECT (SELECT sum(pgsize) FROM dbstat WHERE name IN ('message_search', 'message_search_counts',"
          " 'message_search_words', 'sqlite_autoindex_message_search_words_1', 'message_search_word_grams')),"
          " (SELECT sum(pgsize) FROM dbstat WHERE name = 'messages')");
      if (pages && (*pages)->step().value_or(false)) {
        const double index = static_cast<double>((*pages)->read_int(0).value_or(0));
        const double messages = static_cast<double>((*pages)->read_int(1).value_or(0));
        state.counters[name + "_index_pages_mb"] = index / 1e6;
        state.counters[name + "_messages_pages_mb"] = messages / 1e6;
        state.counters[name + "_index_share"] = index / std::max(messages, 1.0);
      }
      // Where the blocks' bytes go: by kind of gram, and the rows that hold one message alone.
      auto kinds = c.prepare(
          "SELECT CASE WHEN gram >= 2147483648 THEN 'keys' WHEN gram >= 50331648 THEN 'trigrams'"
          " WHEN gram >= 33554432 THEN 'pairs' ELSE 'bytes' END, count(*), sum(length(ids)), sum(length(ids) = 2)"
          " FROM message_search GROUP BY 1");
      check(kinds.has_value(), "kinds");
      while ((*kinds)->step().value_or(false)) {
        const std::string kind = name + "_" + (*kinds)->read_text(0).value_or("");
        state.counters[kind + "_rows_k"] = static_cast<double>((*kinds)->read_int(1).value_or(0)) / 1e3;
        state.counters[kind + "_mb"] = static_cast<double>((*kinds)->read_int(2).value_or(0)) / 1e6;
        state.counters[kind + "_single_rows_k"] = static_cast<double>((*kinds)->read_int(3).value_or(0)) / 1e3;
      }
      auto free_pages = c.prepare("SELECT freelist_count * page_size FROM pragma_freelist_count, pragma_page_size");
      check(free_pages.has_value() && (*free_pages)->step().has_value(), "free pages");
      state.counters[name + "_free_pages_mb"] = static_cast<double>((*free_pages)->read_int(0).value_or(0)) / 1e6;
    }
  }
}
BENCHMARK(BM_IndexSize)->Iterations(1)->Unit(benchmark::kMillisecond);

// The index's work done by the store's pieces until none is left: a slice (whose commit copies
// nothing back from the log), then the copy of what it wrote; `before(n)` runs before slice n.
struct SlicesRun {
  double seconds = 0;
  double longest_slice_ms = 0;
  double longest_copy_ms = 0;
  int slices = 0;
};
template <class F>
SlicesRun index_by_slices(platform::sqlite::Connection& c, F before) {
  SlicesRun run;
  const auto start = Clock::now();
  for (bool more = true; more; ++run.slices) {
    before(run.slices);
    auto at = Clock::now();
    auto slice = search_index_catch_up(c, {.time = search_index_slice_time});
    check(slice.has_value(), "slice");
    more = *slice;
    run.longest_slice_ms = std::max(run.longest_slice_ms, ms_since(at));
    at = Clock::now();
    check(c.execute("PRAGMA wal_checkpoint(PASSIVE)").has_value(), "copy-back");
    run.longest_copy_ms = std::max(run.longest_copy_ms, ms_since(at));
  }
  run.seconds = ms_since(start) / 1000;
  return run;
}

// The first start after an upgrade: the store opens the file of the version before (the migration
// notes every message), searches at once, and builds its index between page loads; then quits
// half-way, and the rest of the build is timed piece by piece on the file as it was left. Beside
// it, the open of a history of the same size that needs no upgrade.
void BM_FirstSearchAfterUpgrade(benchmark::State& state) {
  const auto current = history("fresh");
  const auto dir = histories() / "upgrade-run";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(history("upgrade"), dir / "ovla.db");
  const std::string query = "alpha ch de";
  double plain_ms = 0;
  std::vector<Hit> plain_hits;
  {
    auto plain = connect(dir / "ovla.db");
    plain_ms = fastest_ms([&] { plain_hits = plain_search(plain, std::nullopt, query, 50); });
  }
  for (auto _ : state) {
    auto at = Clock::now();
    { OpenStore without_upgrade(current); }
    state.counters["open_without_upgrade_ms"] = ms_since(at);
    at = Clock::now();
    OpenStore open(dir / "ovla.db");
    state.counters["open_ms"] = ms_since(at);
    at = Clock::now();
    (void)open.run(open.store->get_app_state("profile"));
    state.counters["first_request_ms"] = ms_since(at);
    at = Clock::now();
    auto hits = open.run(open.store->search_messages(std::nullopt, query, 50));
    state.counters["first_search_ms"] = ms_since(at);
    state.counters["plain_ms"] = plain_ms;
    check(hits && hits_of(*hits) == plain_hits, "first search");
    // Pages loaded while the store builds, a little apart.
    std::vector<double> waits;
    const auto building = Clock::now();
    while (ms_since(building) < 3000) {
      open.io.restart();
      open.io.run_for(std::chrono::milliseconds(7));
      at = Clock::now();
      auto page = open.run(open.store->messages_before(huge_conversation(), 50, std::nullopt));
      waits.push_back(ms_since(at));
      check(page && page->size() == 50, "page");
    }
    std::ranges::sort(waits);
    state.counters["page_wait_max_ms"] = waits.back();
    state.counters["page_wait_p99_ms"] = waits[waits.size() * 99 / 100];
    auto search = open.run(open.store->search_messages(std::nullopt, query, 50));
    check(search && hits_of(*search) == plain_hits, "search while building");
  }
  // The rest of the build, on the file the store left (its progress kept), by the store's own
  // pieces of upkeep, each timed, and the copies of what they wrote from the log back into the
  // file on a second connection, as the store makes them.
  auto c = connect(dir / "ovla.db");
  auto left = c.prepare("SELECT count(*) FROM message_search_pending");
  check(left.has_value() && (*left)->step().has_value(), "left");
  state.counters["noted_left_after_quit"] = static_cast<double>((*left)->read_int(0).value_or(0));
  (*left)->reset();
  auto copier = connect(dir / "ovla.db");
  std::future<double> copying;
  bool copy_waits = false;
  std::vector<double> pieces;
  double longest_piece_work = 0;
  double longest_copy = 0;
  int copies = 0;
  DatabaseUpkeep upkeep;
  upkeep.copy_elsewhere = true;
  upkeep.later_indexes_built = true;  // the search index's pieces alone
  const auto start = Clock::now();
  for (bool more = true; more || copy_waits;) {
    if (more) {
      const auto at = Clock::now();
      const double work_at = thread_work_ms();
      auto piece = history_upkeep_piece(c, upkeep);
      check(piece.has_value(), "piece");
      more = *piece;
      pieces.push_back(ms_since(at));
      longest_piece_work = std::max(longest_piece_work, thread_work_ms() - work_at);
      copy_waits = copy_waits || std::exchange(upkeep.copy_wanted, false);
    }
    const bool copy_runs = copying.valid() && copying.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    if (copy_waits && (!copy_runs || !more)) {
      if (copying.valid()) longest_copy = std::max(longest_copy, copying.get());
      copying = std::async(std::launch::async, [&copier] {
        const auto at = Clock::now();
        check(copier.execute("PRAGMA wal_checkpoint(PASSIVE)").has_value(), "copy-back");
        return ms_since(at);
      });
      copy_waits = false;
      ++copies;
    }
  }
  if (copying.valid()) longest_copy = std::max(longest_copy, copying.get());
  state.counters["rest_of_build_s"] = ms_since(start) / 1000;
  std::ranges::sort(pieces);
  state.counters["piece_max_ms"] = pieces.back();
  state.counters["piece_p99_ms"] = pieces[pieces.size() * 99 / 100];
  // A piece that took far longer than its own work waited for the disk or for a core.
  state.counters["piece_work_max_ms"] = longest_piece_work;
  state.counters["copy_back_max_ms"] = longest_copy;
  state.counters["copies"] = copies;
  auto freed = c.prepare("PRAGMA freelist_count");
  check(freed.has_value() && (*freed)->step().has_value(), "free pages");
  state.counters["free_pages"] = static_cast<double>((*freed)->read_int(0).value_or(0));
}
BENCHMARK(BM_FirstSearchAfterUpgrade)->Iterations(1)->Unit(benchmark::kMillisecond);

// The words added to an index built before it kept them, on a copy of the natural-text history in
// the state the upgrade leaves (its grams, none of its words, every message's words to add from the
// lowest id), slice by slice as the store adds them: the longest slice and copy-back, the whole,
// and a word held nowhere searched half-way (the messages not yet done read as candidates).
void BM_WordsAddedAfterUpgrade(benchmark::State& state) {
  const auto copy = histories() / "words-upgrade.db";
  copy_history(history("natural"), copy);
  auto c = connect(copy);
  check(c.execute("PRAGMA journal_mode = WAL").has_value(), "wal");
  check(c.execute("DELETE FROM message_search WHERE gram >= 2147483648;"
                  " DELETE FROM message_search_counts WHERE gram >= 2147483648;"
                  " DELETE FROM message_search_words; DELETE FROM message_search_word_grams;"
                  " INSERT INTO message_search_words_unbuilt (from_id) SELECT id FROM messages ORDER BY id LIMIT 1;"
                  " PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint = 0")
            .has_value(),
        "words forgotten");
  const std::string query = word(60) + word(61);
  const auto plain_hits = plain_search(c, std::nullopt, query, 50);
  for (auto _ : state) {
    const auto added = index_by_slices(c, [&](int slice) {
      if (slice != 100) return;
      const auto at = Clock::now();
      auto found = db_search_messages(c, std::nullopt, query, 50);
      state.counters["search_half_way_ms"] = ms_since(at);
      check(found && hits_of(*found) == plain_hits, "search half-way");
    });
    state.counters["words_added_s"] = added.seconds;
    state.counters["slices"] = added.slices;
    state.counters["slice_max_ms"] = added.longest_slice_ms;
    state.counters["copy_back_max_ms"] = added.longest_copy_ms;
    const auto at = Clock::now();
    auto found = db_search_messages(c, std::nullopt, query, 50);
    state.counters["search_after_ms"] = ms_since(at);
    check(found && hits_of(*found) == plain_hits, "search after");
  }
}
BENCHMARK(BM_WordsAddedAfterUpgrade)->Iterations(1)->Unit(benchmark::kMillisecond);

// Rich text (rich_text.hpp): each query at limits 1, 10 and 50, over every conversation and
// within the largest (a fifth of the messages); a name also within its own conversation.
struct RichQuery {
  std::string name;
  std::string query;
  std::optional<ConversationId> own = std::nullopt;
};

ConversationId rich_conversation(int n) { return ConversationId::direct(person(n)); }

std::vector<RichQuery> rich_queries() {
  const auto& text = rich();
  std::string long_word;
  while (long_word.size() < 60'000) long_word += text.word(100);
  // A piece of many words: the start of a word of the common ones that goes on.
  std::string piece;
  for (std::size_t rank = 200; piece.empty(); ++rank) {
    if (text.word(rank).size() >= 6 && static_cast<unsigned char>(text.word(rank)[0]) < 0x80)
      piece = text.word(rank).substr(0, 4);
  }
  const auto of_kind = [&](auto wanted, std::size_t from) {
    for (std::size_t rank = from; rank < text.words().size(); ++rank) {
      if (wanted(text.word(rank))) return text.word(rank);
    }
    return text.word(from);
  };
  const auto cyrillic = [](const std::string& w) { return static_cast<unsigned char>(w[0]) == 0xD0; };
  const auto cjk = [](const std::string& w) { return static_cast<unsigned char>(w[0]) >= 0xE4; };
  const auto accented = [](const std::string& w) {
    return std::ranges::any_of(w, [](char c) { return static_cast<unsigned char>(c) >= 0xC3; }) &&
           static_cast<unsigned char>(w[0]) < 0x80;
  };
  const int name = 5;
  return {
      {"the", "the"},
      {"back", "back"},
      {"rocket_emoji", "🚀"},
      {"common_word", text.word(100)},
      {"middling_word", text.word(2000)},
      {"rare_word", text.word(30'000)},
      {"rarest_word", text.word(59'999)},
      {"held_nowhere", "zorblaxing"},
      {"run_together_held_nowhere", text.word(60) + text.word(61)},
      {"piece_of_many_words", piece},
      {"word_of_the_oldest_stretch", text.stretch_word(2)},
      {"word_of_the_newest_stretch", text.stretch_word(RichText::stretches - 2)},
      {"name_of_one_conversation", text.name(name), rich_conversation(RichText::conversation_of_name(name))},
      {"cyrillic_word", of_kind(cyrillic, 300)},
      {"cjk_word", of_kind(cjk, 300)},
      {"accented_word", of_kind(accented, 100)},
      {"link_piece", "example.org/" + text.word(300)},
      {"two_common_words", text.word(40) + " " + text.word(41)},
      {"common_and_rare_words", text.word(40) + " " + text.word(20'000)},
      {"three_middling_words", text.word(500) + " " + text.word(700) + " " + text.word(900)},
      {"word_of_60000_bytes", long_word},
  };
}

[[maybe_unused]] const bool rich_cases_registered = [] {
  for (const auto& query : rich_queries()) {
    std::vector<std::pair<std::string, std::optional<ConversationId>>> scopes = {{"", std::nullopt},
                                                                                 {"_in_largest", rich_conversation(0)}};
    if (query.own) scopes.emplace_back("_in_its_conversation", query.own);
    for (const auto& [in, scope] : scopes) {
      for (const std::uint32_t limit : {1u, 10u, 50u}) {
        const Case c{"rich", scope, query.query, limit};
        benchmark::RegisterBenchmark(("BM_Search/rich_" + query.name + in + "_limit_" + std::to_string(limit)).c_str(),
                                     [c](benchmark::State& state) { BM_Search(state, c); })
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  return true;
}();

// The first searches right after a burst of 1,000 edits scattered through the rich history and
// 1,000 new messages (a catch-up after a day away), through the store: each search is the first of
// its kind since the burst, made once, while the index's backlog waits for the store's upkeep;
// beside each, the plain statement on the same file.
void BM_RichSearchAfterBurst(benchmark::State& state) {
  const auto dir = histories() / "rich-burst";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  copy_history(history("rich"), dir / "ovla.db");
  const auto& text = rich();
  std::mt19937 rng(99);
  std::vector<BackendEvent> burst;
  {
    auto c = connect(dir / "ovla.db");
    auto target = c.prepare("SELECT conversation_id, sender, sent_at FROM messages WHERE id = ?1");
    check(target.has_value(), "targets");
    for (int edit = 0; edit < 1000; ++edit) {
      (*target)->bind(1, std::int64_t{1} + static_cast<std::int64_t>(rng() % static_cast<unsigned>(message_count())));
      check((*target)->step().value_or(false), "target");
      auto conversation = conversation_id_parse((*target)->read_text(0).value_or(""));
      auto sender = service_id_parse((*target)->read_text(1).value_or(""));
      check(conversation && sender, "target ids");
      const auto sent_at = static_cast<std::uint64_t>((*target)->read_int(2).value_or(0));
      (*target)->reset();
      burst.push_back(BackendEvent{BackendEvent::Edit{
          *conversation, {sent_at, *sender}, sent_at + 500, text.message(rng, message_count() - 1, 0), {}}});
    }
  }
  for (int added = 0; added < 1000; ++added) {
    const int in = text.conversation(rng);
    MessageRecord m;
    m.conversation = rich_conversation(in);
    m.sender = person(in);
    m.sent_at = static_cast<std::uint64_t>(1'600'000'000'000 + std::int64_t{message_count() + added} * 1000);
    m.body = text.message(rng, message_count() - 1, in);
    burst.push_back(BackendEvent{BackendEvent::Message{std::move(m)}});
  }
  const std::vector<std::pair<std::string, std::string>> queries = {
      {"the", "the"},
      {"back", "back"},
      {"rare_word", text.word(30'000)},
      {"held_nowhere", "zorblaxing"},
      {"word_of_the_newest_stretch", text.stretch_word(RichText::stretches - 1)},
      {"two_common_words", text.word(40) + " " + text.word(41)},
  };
  for (auto _ : state) {
    OpenStore open(dir / "ovla.db");
    auto at = Clock::now();
    for (std::size_t from = 0; from < burst.size(); from += 100) {
      std::vector<BackendEvent> part(burst.begin() + static_cast<std::ptrdiff_t>(from),
                                     burst.begin() + static_cast<std::ptrdiff_t>(std::min(from + 100, burst.size())));
      auto applied = open.run(open.store->apply_events(std::move(part)));
      check(applied.has_value(), "burst");
      for (const auto& one : *applied) check(one.has_value(), "burst");
    }
    state.counters["burst_ms"] = ms_since(at);
    auto side = connect(dir / "ovla.db");
    auto noted = side.prepare("SELECT count(*) FROM message_search_pending");
    check(noted.has_value() && (*noted)->step().has_value(), "noted");
    state.counters["noted_after_burst"] = static_cast<double>((*noted)->read_int(0).value_or(0));
    (*noted)->reset();
    double slowest = 0;
    for (const auto& [name, query] : queries) {
      // The search alone, on a second connection (the store's request may wait for a piece of its
      // upkeep in progress).
      at = Clock::now();
      check(db_search_messages(side, std::nullopt, query, 50).has_value(), "search alone");
      state.counters[name + "_alone_ms"] = ms_since(at);
      at = Clock::now();
      auto found = open.run(open.store->search_messages(std::nullopt, query, 50));
      const double ms = ms_since(at);
      check(found.has_value(), "search after the burst");
      double plain_ms = 0;
      std::vector<Hit> plain_hits;
      plain_ms = fastest_ms([&] { plain_hits = plain_search(side, std::nullopt, query, 50); });
      check(hits_of(*found) == plain_hits, "the plain statement's hits after the burst");
      state.counters[name + "_ms"] = ms;
      state.counters[name + "_ratio"] = ms / plain_ms;
      slowest = std::max(slowest, ms);
    }
    state.counters["slowest_first_search_ms"] = slowest;
    check((*noted)->step().has_value(), "noted");
    state.counters["noted_after_searches"] = static_cast<double>((*noted)->read_int(0).value_or(0));
  }
}
BENCHMARK(BM_RichSearchAfterBurst)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
