#pragma once
// The two history stores side by side for the store tests: the database store and the in-memory
// store get the same requests and their replies must agree (TwoStores::both), with the records
// and people those tests share.

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>
#include <random>
#include <span>

#include <gtest/gtest.h>

#include "core/memstore/mem_dispatch.hpp"
#include "core/store/db/queries.hpp"
#include "core/store/db/search_grams.hpp"
#include "core/store/db/search_index.hpp"
#include "core/store/db/write_event.hpp"
#include "core/store/open.hpp"
#include "core/store/task.hpp"
#include "core/tests/store_fixture.hpp"

namespace ovla::core {
namespace {

// The random choices of a randomised test, from a fixed seed so that a failure comes again.
struct RandomChoices {
  explicit RandomChoices(std::uint32_t seed) : rng(seed) {}
  template <class List>
  auto pick(const List& list) {
    return list[std::uniform_int_distribution<std::size_t>(0, list.size() - 1)(rng)];
  }
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng) < percent; }
  std::uint64_t number(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
  }
  std::mt19937 rng;
};

constexpr std::uint64_t too_big = std::uint64_t{1} << 63;

ServiceId person(std::uint8_t n) {
  Uuid u{};
  u[0] = static_cast<std::uint8_t>(0x10 * n);
  u[15] = n;
  return ServiceId::aci(u);
}
GroupId group_id(std::uint8_t n) {
  GroupId g{};
  g[0] = n;
  return g;
}

const ServiceId self = person(1);
const ServiceId alice = person(2);
const ServiceId bob = person(3);
const ServiceId carol = person(4);
const ConversationId with_alice = ConversationId::direct(alice);
const ConversationId with_bob = ConversationId::direct(bob);
const ConversationId team = ConversationId::group(group_id(7));

MessageRecord message(const ConversationId& conversation, const ServiceId& sender, std::uint64_t sent_at,
                      std::optional<std::string> body = "hello", std::optional<MessageStatus> status = std::nullopt) {
  MessageRecord m;
  m.conversation = conversation;
  m.sender = sender;
  m.sent_at = sent_at;
  m.body = std::move(body);
  m.status = status;
  return m;
}

const std::vector<MessageStatus> every_status{MessageStatus::Sending, MessageStatus::Sent, MessageStatus::Delivered,
                                              MessageStatus::Read, MessageStatus::Failed};

// A message of a random history, sent at 1..`last_time`: a text `text_percent` of the time, now and
// then quoting an earlier one, edited or deleted; the account's own messages carry a status.
MessageRecord random_message(RandomChoices& random, const std::vector<ConversationId>& places,
                             const std::vector<ServiceId>& people, const std::vector<std::string>& words,
                             std::uint64_t last_time, int text_percent, int quote_percent) {
  auto sender = random.pick(people);
  auto m = message(random.pick(places), sender, random.number(1, last_time),
                   random.chance(text_percent) ? std::optional(random.pick(words)) : std::nullopt,
                   sender == self ? std::optional(random.pick(every_status)) : std::nullopt);
  if (random.chance(quote_percent))
    m.quote = QuoteRecord{random.number(1, last_time), random.pick(people),
                          random.chance(50) ? std::optional(random.pick(words)) : std::nullopt};
  if (random.chance(10)) m.edited_at = random.number(1, 60);
  m.deleted = random.chance(5);
  return m;
}

AttachmentRecord attachment(std::string backend_id, std::optional<std::string> transcript = std::nullopt) {
  AttachmentRecord a;
  a.backend_id = std::move(backend_id);
  a.content_type = "audio/ogg";
  a.transcript = std::move(transcript);
  if (a.transcript) a.transcript_source = TranscriptSource::Local;
  return a;
}

BackendEvent as_event(MessageRecord m) { return BackendEvent{BackendEvent::Message{std::move(m)}}; }

template <class T>
std::string describe(const StoreResult<T>& r) {
  return r ? "ok" : r.error().text();
}

// The index rows and counts as a text, each block's ids listed; and the listed words, each with
// the trigrams that find it.
std::string index_contents(platform::sqlite::Connection& c) {
  std::string out;
  auto rows = c.prepare_uncached("SELECT gram, block, ids FROM message_search ORDER BY gram, block");
  EXPECT_TRUE(rows.has_value());
  while (rows && rows->step().value_or(false)) {
    out += std::to_string(rows->read_int(0).value_or(0)) + "/" + std::to_string(rows->read_int(1).value_or(0)) + ":";
    const auto ids = search_blocks::decode(rows->read_blob(2).value_or(platform::sqlite::Blob{}));
    search_blocks::each(ids, [&](unsigned offset) { out += " " + std::to_string(offset); });
    out += "\n";
  }
  auto counts = c.prepare_uncached("SELECT gram, messages FROM message_search_counts ORDER BY gram");
  EXPECT_TRUE(counts.has_value());
  while (counts && counts->step().value_or(false)) {
    out +=
        std::to_string(counts->read_int(0).value_or(0)) + "=" + std::to_string(counts->read_int(1).value_or(0)) + "\n";
  }
  // By the words, not their ids: an index built afresh numbers them in another order.
  std::map<std::int64_t, std::string> listed;
  auto words = c.prepare_uncached("SELECT id, word FROM message_search_words");
  EXPECT_TRUE(words.has_value());
  while (words && words->step().value_or(false))
    listed[words->read_int(0).value_or(0)] = words->read_text(1).value_or("");
  std::vector<std::string> found_by;
  auto grams = c.prepare_uncached("SELECT gram, block, ids FROM message_search_word_grams");
  EXPECT_TRUE(grams.has_value());
  while (grams && grams->step().value_or(false)) {
    const auto ids = search_blocks::decode(grams->read_blob(2).value_or(platform::sqlite::Blob{}));
    const std::int64_t block = grams->read_int(1).value_or(0);
    search_blocks::each(ids, [&](unsigned offset) {
      const auto word = listed.find(block * search_blocks::size + offset);
      found_by.push_back((word == listed.end() ? std::string("?") : word->second) + " by " +
                         std::to_string(grams->read_int(0).value_or(0)));
    });
  }
  std::ranges::sort(found_by);
  std::vector<std::string> sorted;
  for (const auto& [_, word] : listed) sorted.push_back(word);
  std::ranges::sort(sorted);
  for (const auto& word : sorted) out += "word " + word + "\n";
  for (const auto& line : found_by) out += line + "\n";
  return out;
}

// The index holds what one built afresh from the messages' texts holds. Both are read in one
// transaction, which is rolled back: the store's own slices, on its connection, neither change the
// index between the reads nor see the index built afresh.
void expect_index_as_built_afresh(platform::sqlite::Connection& c) {
  testing::exec(c, "BEGIN IMMEDIATE");
  const std::string kept = index_contents(c);
  testing::exec(c,
                "DELETE FROM message_search; DELETE FROM message_search_counts;"
                " DELETE FROM message_search_words; DELETE FROM message_search_word_grams;"
                " INSERT OR REPLACE INTO message_search_pending (message_id, indexed) SELECT id, NULL FROM messages");
  const bool built = search_index_catch_up(c).has_value();
  const std::string afresh = index_contents(c);
  testing::exec(c, "ROLLBACK");
  ASSERT_TRUE(built);
  EXPECT_EQ(kept, afresh);
  EXPECT_NE(kept, "");
}

// Whether any block of the index holds the id.
bool index_holds(platform::sqlite::Connection& c, std::int64_t id) {
  auto rows = c.prepare_uncached("SELECT ids FROM message_search WHERE block = ?1");
  EXPECT_TRUE(rows.has_value());
  rows->bind(1, search_blocks::of(id));
  while (rows->step().value_or(false)) {
    const auto ids = search_blocks::decode(rows->read_blob(0).value_or(platform::sqlite::Blob{}));
    if (ids[search_blocks::offset_of(id) / 64] >> (search_blocks::offset_of(id) % 64) & 1) return true;
  }
  return false;
}

// The index as a version before it kept the texts' words left it, then upgraded: grams only, and
// every message's words to be added, from the lowest id up. In one transaction, as the upgrade
// writes it: a slice of the store's between two of its statements would leave keys uncounted.
void forget_search_words(platform::sqlite::Connection& c) {
  testing::exec(c,
                "BEGIN IMMEDIATE; DELETE FROM message_search WHERE gram >= 2147483648;"
                " DELETE FROM message_search_counts WHERE gram >= 2147483648;"
                " DELETE FROM message_search_words; DELETE FROM message_search_word_grams;"
                " DELETE FROM message_search_words_unbuilt;"
                " INSERT INTO message_search_words_unbuilt (from_id) SELECT id FROM messages ORDER BY id LIMIT 1;"
                " COMMIT");
}

// The in-memory store's backend over maps the test can look into.
class MemStoreInSight final : public StoreBackend {
 public:
  explicit MemStoreInSight(MemStore& store) : store_(store) {}
  platform::runtime::Task<void> handle(StoreRequest& request) override { return mem_handle_request(store_, request); }
  platform::runtime::Task<StoreResult<void>> close() override { return mem_close(store_); }

 private:
  MemStore& store_;
};

class TwoStores : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = run(store_open(dir / "ovla.db", StoreProfile::Signal));
    ASSERT_TRUE(opened.has_value()) << describe(opened);
    db.emplace(std::move(*opened));
    auto spawned = store_spawn(io.get_executor(), std::make_unique<MemStoreInSight>(mem_maps));
    mem.emplace(std::move(spawned.store));
    ASSERT_TRUE(run(mem->claim_profile(StoreProfile::Signal)).has_value());
  }
  void TearDown() override {
    if (db) {
      EXPECT_TRUE(run(db->close()).has_value());
    }
    if (mem) {
      EXPECT_TRUE(run(mem->close()).has_value());
    }
  }

  template <class T>
  T run(platform::runtime::Task<T> task) {
    return testing::run(io, std::move(task));
  }

  // Sends the same request to both stores; the replies must agree. Returns the database's.
  template <class F>
  auto both(const std::string& step, F call) {
    auto from_db = run(call(*db));
    auto from_mem = run(call(*mem));
    EXPECT_EQ(describe(from_db), describe(from_mem)) << step;
    using T = typename decltype(from_db)::value_type;
    if constexpr (!std::is_void_v<T>) {
      if (from_db && from_mem) {
        EXPECT_TRUE(*from_db == *from_mem) << step;
      }
    }
    return from_db;
  }

  StoreResult<void> apply(const std::string& step, BackendEvent event) {
    return both(step, [&](Store& s) { return s.apply_event(event); });
  }
  std::vector<MessageRecord> page(const ConversationId& c, const std::string& step = "page") {
    auto r = both(step, [&](Store& s) { return s.messages_before(c, 1000, std::nullopt); });
    return r.value_or(std::vector<MessageRecord>{});
  }
  std::vector<ConversationRow> conversations(const std::string& step = "conversations") {
    return both(step, [](Store& s) { return s.load_conversations(); }).value_or(std::vector<ConversationRow>{});
  }
  std::vector<ReceiptRecord> receipts(const MessageRef& ref) {
    return both("receipts", [&](Store& s) { return s.load_receipts(ref); }).value_or(std::vector<ReceiptRecord>{});
  }
  std::vector<SearchHit> search(std::optional<ConversationId> c, const std::string& query, std::uint32_t limit = 50) {
    auto answer = both("search " + query, [&](Store& s) { return s.search_messages(c, query, limit); });
    expect_every_search_way(c, query, limit, answer);
    return answer.value_or(std::vector<SearchHit>{});
  }
  // The ways a search can find its messages: the plain walk, the index's candidates walked newest
  // first or all read by their ids (narrowed by every word, or by one gram only), the plain walk
  // tried first on a few messages only, each with the noted messages read directly (by their ids,
  // or by the span from the lowest to the highest) or after the index took them in.
  struct Way {
    const char* name;
    SearchWays ways;
    bool taken_in = false;  // the noted messages taken into the index first, when few
  };
  static std::span<const Way> search_ways() {
    using W = SearchWays::Way;
    constexpr std::uint32_t grams = std::numeric_limits<std::uint32_t>::max();
    constexpr std::uint64_t listed = search_noted_listed;
    // {name, {way, grams the index is asked for at most, noted listed by id at most, messages the
    // plain walk tries first at most}, taken in first}
    static const Way ways[] = {
        {"noted read directly, planned", {W::Planned, grams, listed, std::nullopt}},
        {"noted read directly, walk tried on few", {W::Planned, grams, listed, 8}},
        {"noted read directly, candidates walked", {W::Walk, grams, listed, std::nullopt}},
        {"noted read directly, candidates read", {W::Read, grams, listed, std::nullopt}},
        {"noted read directly, one gram", {W::Walk, 1, listed, std::nullopt}},
        {"noted as a span, planned", {W::Planned, grams, 0, 8}},
        {"noted as a span, candidates read", {W::Read, grams, 0, std::nullopt}},
        {"plain walk", {W::Plain, grams, listed, std::nullopt}, true},
        {"planned", {W::Planned, grams, listed, std::nullopt}, true},
        {"walk tried on few", {W::Planned, grams, listed, 8}, true},
        {"candidates walked", {W::Walk, grams, listed, std::nullopt}, true},
        {"candidates read", {W::Read, grams, listed, std::nullopt}, true},
        {"one gram, read", {W::Read, 1, listed, std::nullopt}, true},
        {"without the index", {W::Planned, 0, listed, std::nullopt}, true},
    };
    return ways;
  }
  // How many of the ways read the noted messages directly (the first ones).
  static constexpr std::size_t ways_reading_noted = 7;
  // The database answers a search alike whichever way it finds the messages.
  void expect_every_search_way(const std::optional<ConversationId>& c, const std::string& query, std::uint32_t limit,
                               const StoreResult<std::vector<SearchHit>>& answer) {
    for (const auto& way : search_ways()) expect_same_hits(search_way(c, query, limit, way), answer, query, way.name);
  }
  StoreResult<std::vector<SearchHit>> search_way(const std::optional<ConversationId>& c, const std::string& query,
                                                 std::uint32_t limit, const Way& way) {
    if (!reader) reader.emplace(side());
    // A few taken in (many are left to the store's upkeep, whose progress tests watch). The store's
    // own slice may hold the file meanwhile: the way then reads them directly.
    constexpr std::uint64_t few = 1000;
    if (way.taken_in && search_index_noted(*reader, few).value_or(few + 1) <= few) {
      (void)search_index_catch_up(*reader, {.removed = false, .build = false});
    }
    return db_search_messages(*reader, c, query, limit, way.ways);
  }
  void expect_same_hits(const StoreResult<std::vector<SearchHit>>& found,
                        const StoreResult<std::vector<SearchHit>>& answer, const std::string& query, const char* way) {
    EXPECT_EQ(describe(found), describe(answer)) << query.substr(0, 60) << " (" << way << ")";
    if (found && answer) {
      EXPECT_TRUE(*found == *answer) << query.substr(0, 60) << " (" << way << ")";
    }
  }
  const ConversationRow* row_of(const std::vector<ConversationRow>& rows, const ConversationId& id) {
    for (const auto& r : rows)
      if (r.id == id) return &r;
    return nullptr;
  }

  // A second connection to the database file, for looking behind the store's back.
  platform::sqlite::Connection side() { return testing::connect(dir / "ovla.db", false); }

  // Lets the store's upkeep take in every noted and removed message (it works between requests),
  // as `c` sees: a test that writes behind the store's back must not meet a long slice of it
  // holding the file (a body of thousands of grams takes seconds under the sanitizers on a busy
  // machine).
  void index_backlog_taken_in(platform::sqlite::Connection& c) {
    for (int request = 0; request < 200 && testing::query_text(c,
                                                               "SELECT (SELECT count(*) FROM message_search_pending) +"
                                                               " (SELECT count(*) FROM message_search_removed)") != "0";
         ++request) {
      ASSERT_TRUE(run(db->get_app_state("profile")).has_value());
    }
  }

  // The unread messages of each store, by conversation, each as "sent_at sender": the database's
  // flags read behind its back, the memory's from its maps.
  using UnreadFlags = std::map<std::string, std::vector<std::string>>;
  UnreadFlags db_unread() {
    auto c = side();
    UnreadFlags flags;
    auto rows = c.prepare_uncached(
        "SELECT conversation_id, sent_at || ' ' || sender FROM messages WHERE unread = 1 ORDER BY sent_at, sender");
    EXPECT_TRUE(rows.has_value());
    while (rows && rows->step().value_or(false))
      flags[rows->read_text(0).value_or("")].push_back(rows->read_text(1).value_or(""));
    return flags;
  }
  UnreadFlags mem_unread() {
    std::vector<std::pair<MemReadPosition, std::string>> unread;
    for (const auto& [id, m] : mem_maps.messages) {
      if (m.unread)
        unread.emplace_back(MemReadPosition{m.record.sent_at, m.sender_text},
                            conversation_id_display(m.record.conversation));
    }
    std::ranges::sort(unread);
    UnreadFlags flags;
    for (const auto& [at, conversation] : unread)
      flags[conversation].push_back(std::to_string(at.first) + " " + at.second);
    return flags;
  }
  // Both stores flag the same messages unread, and each conversation's count is the number of its
  // unread messages in either; returns the flags.
  UnreadFlags expect_unread_truth(const std::string& step) {
    const UnreadFlags flags = db_unread();
    EXPECT_EQ(flags, mem_unread()) << step;
    for (const ConversationRow& row : conversations(step)) {
      const auto flagged = flags.find(conversation_id_display(row.id));
      EXPECT_EQ(row.unread_count, flagged == flags.end() ? 0u : flagged->second.size())
          << step << ": " << conversation_id_display(row.id);
    }
    return flags;
  }

  testing::TempDir dir;
  MemStore mem_maps;  // the in-memory store's, declared before the loop its task runs on
  boost::asio::io_context io;
  std::optional<Store> db;
  std::optional<Store> mem;
  std::optional<platform::sqlite::Connection> reader;  // for the search's ways, beside the store
};

}  // namespace
}  // namespace ovla::core
