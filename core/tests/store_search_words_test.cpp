// The search index's words: a search word of four bytes or more is decided by the listed words of
// the texts that hold it, so a word whose grams all occur but which no message holds is answered
// without reading a message, through edits, removals and an index whose words are still being
// added.

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/db/search_fold.hpp"
#include "core/tests/two_stores.hpp"

namespace ovla::core {
namespace {

// A connection whose searches count the messages whose texts they check: the check of the words
// (search_contains_all) replaced by one that counts its calls and tells the same.
class CountingReader {
 public:
  explicit CountingReader(platform::sqlite::Connection connection) : connection_(std::move(connection)) {
    EXPECT_TRUE(ensure_search_fold_function(connection_).has_value());
    EXPECT_EQ(sqlite3_create_function_v2(connection_.handle(), "search_contains_all", -1, SQLITE_UTF8, this,
                                         &CountingReader::contains_all, nullptr, nullptr, nullptr),
              SQLITE_OK);
  }

  // The hits' times, and how many message texts the search checked for them.
  std::pair<std::vector<std::uint64_t>, int> search(const std::string& query, std::uint32_t limit = 50,
                                                    const SearchWays& ways = {}) {
    checked_ = 0;
    auto hits = db_search_messages(connection_, std::nullopt, query, limit, ways);
    EXPECT_TRUE(hits.has_value()) << query;
    std::vector<std::uint64_t> times;
    for (const auto& hit : hits.value_or(std::vector<SearchHit>{})) times.push_back(hit.message.sent_at);
    return {times, checked_};
  }

 private:
  static bool holds(std::string_view text, std::string_view word) {
    std::string folded(text);
    for (char& c : folded) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    return folded.find(word) != std::string::npos;
  }
  static void contains_all(sqlite3_context* context, int count, sqlite3_value** args) {
    auto* self = static_cast<CountingReader*>(sqlite3_user_data(context));
    ++self->checked_;
    const auto text_of = [&](int i) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(args[i]));
      return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(args[i])));
    };
    std::string_view words = text_of(0);
    bool all = true;
    while (all && !words.empty()) {
      const auto end = std::min(words.find('\n'), words.size());
      bool held = false;
      for (int i = 1; i < count && !held; ++i) held = holds(text_of(i), words.substr(0, end));
      all = held;
      words.remove_prefix(std::min(end + 1, words.size()));
    }
    sqlite3_result_int(context, all ? 1 : 0);
  }

  platform::sqlite::Connection connection_;
  int checked_ = 0;
};

using Times = std::vector<std::uint64_t>;

// Many messages hold every gram of "echarlie" ("echo" and "charlie"), none the word: the search
// answers without reading one. A word within a longer one, a link longer than the listed words,
// an edit that brings the word and one that takes it away, and a message removed outright, each
// leave the search with the messages that hold it only, and the index as one built afresh.
TEST_F(TwoStores, AWordWhoseGramsAllOccurIsDecidedByTheWordsThatHoldIt) {
  std::vector<BackendEvent> burst;
  const std::vector<std::string> texts{"echo charlie", "Charlie, echo!", "CHARLIE ECHO delta", "bravo"};
  for (std::uint64_t i = 1; i <= 40; ++i) {
    burst.push_back(as_event(message(i % 2 ? with_alice : team, i % 2 ? alice : carol, i, texts[i % texts.size()])));
  }
  ASSERT_TRUE(run(db->apply_events(burst)).has_value());
  ASSERT_TRUE(run(mem->apply_events(burst)).has_value());
  CountingReader reader(side());

  EXPECT_TRUE(search(std::nullopt, "echarlie").empty());
  EXPECT_EQ(reader.search("echarlie"), (std::pair<Times, int>{{}, 0}));
  // A piece of a word is found by the words that hold it, only its messages read.
  EXPECT_EQ(reader.search("harlie,"), (std::pair<Times, int>{{37, 33, 29, 25, 21, 17, 13, 9, 5, 1}, 10}));
  EXPECT_EQ(search(std::nullopt, "harlie,").size(), 10u);

  ASSERT_TRUE(apply("held in a word", as_event(message(with_bob, bob, 41, "An ECHARLIES day"))));
  ASSERT_TRUE(
      apply("held in a link", as_event(message(with_bob, bob, 42, "https://example.org/a/echarlie?x=1234567"))));
  ASSERT_TRUE(apply("edited in", BackendEvent{BackendEvent::Edit{with_alice, {3, alice}, 50, "echarlie", {}}}));
  EXPECT_EQ(search(std::nullopt, "echarlie").size(), 3u);
  EXPECT_EQ(reader.search("echarlie"), (std::pair<Times, int>{{42, 41, 3}, 3}));

  ASSERT_TRUE(apply("edited out", BackendEvent{BackendEvent::Edit{with_alice, {3, alice}, 51, "echo charlie", {}}}));
  auto c = side();
  testing::exec(c, "DELETE FROM messages WHERE sent_at = 41");
  ASSERT_TRUE(apply("removed", BackendEvent{BackendEvent::RemoteDelete{with_bob, {41, bob}}}));
  // What the index has yet to take in is read as candidates meanwhile: the hits are right at once.
  EXPECT_EQ(reader.search("echarlie").first, (Times{42}));
  // Once the index took the edit and the removal in, only the message that holds the word is read,
  // and the word leaves the list with its last message.
  index_backlog_taken_in(c);
  EXPECT_EQ(reader.search("echarlie"), (std::pair<Times, int>{{42}, 1}));
  EXPECT_EQ(testing::query_text(c, "SELECT count(*) FROM message_search_words WHERE word LIKE '%echarlie%'"), "0");
  EXPECT_EQ(testing::query_text(c, "SELECT count(*) FROM message_search_words WHERE word = 'charlie,'"), "1");

  expect_index_as_built_afresh(c);
}

// A word whose own key shows the limit's hits near the top is walked newest first; where that walk
// finds most of them, it goes on below for the rest as far as they can be expected at the same
// density, instead of asking the index, which answers when they lie further. The walk reads only
// the messages the index's newest blocks leave (here the hits, each checked once).
TEST_F(TwoStores, AWalkThatFoundMostOfTheHitsGoesOnBelowForTheRest) {
  std::vector<BackendEvent> burst;
  for (std::uint64_t i = 1; i <= 40; ++i) {
    const bool hit = i == 40 || i == 38 || i == 26 || i == 12;
    burst.push_back(as_event(message(with_alice, alice, i, hit ? "coffee at noon" : "tea at noon")));
  }
  ASSERT_TRUE(run(db->apply_events(burst)).has_value());
  ASSERT_TRUE(run(mem->apply_events(burst)).has_value());
  auto c = side();
  ASSERT_TRUE(search_index_catch_up(c).has_value());
  CountingReader reader(side());
  SearchWays eight;
  eight.walk_tried = 8;

  // Two of three among the newest eight (40 to 33), the third within eight more (32 to 25).
  EXPECT_EQ(reader.search("coffee", 3, eight), (std::pair<Times, int>{{40, 38, 26}, 2 + 1}));
  // Two of four: the other two can't be expected within eight more; the index's candidates read.
  EXPECT_EQ(reader.search("coffee", 4, eight), (std::pair<Times, int>{{40, 38, 26, 12}, 2 + 4}));
  // Nothing among the newest eight tells how far the rest lie.
  EXPECT_EQ(reader.search("coffee noon", 1, eight).first, (Times{40}));
  for (const std::uint32_t limit : {1u, 3u, 4u, 5u}) {
    EXPECT_EQ(search(std::nullopt, "coffee", limit).size(), std::min(limit, 4u));
  }
}

// An index whose messages were taken in before it kept their words (a history of an earlier
// version) adds their words by slices between the store's requests, lowest ids first, while
// messages come, change and go: every search answers as reading every message does meanwhile (the
// messages whose words are not yet added read as candidates), and once done a word held nowhere
// is decided without reading a message.
TEST_F(TwoStores, SearchAnswersTheSameWhileTheWordsAreAdded) {
  std::vector<BackendEvent> burst;
  const std::vector<std::string> words{"alpha", "bravo", "charlie", "delta", "echo", "ok"};
  for (std::uint64_t i = 1; i <= 6000; ++i) {
    burst.push_back(as_event(message(i % 3 ? with_alice : team, i % 3 ? alice : carol, i,
                                     words[i % 6] + " " + words[(i / 6) % 6] + " " + words[(i / 36) % 6])));
  }
  ASSERT_TRUE(run(db->apply_events(burst)).has_value());
  ASSERT_TRUE(run(mem->apply_events(burst)).has_value());
  auto c = side();
  ASSERT_TRUE(search_index_catch_up(c).has_value());
  forget_search_words(c);
  const auto unbuilt_from = [&] {
    return testing::query_text(c, "SELECT coalesce(min(from_id), 0) FROM message_search_words_unbuilt");
  };
  ASSERT_NE(unbuilt_from(), "0");

  const std::vector<std::string> queries{"echarlie", "charlie echo", "lphab", "delta ok", "ravo", "lie", "echarlies"};
  bool partly = false;
  for (std::uint64_t request = 0; request < 3000 && unbuilt_from() != "0"; ++request) {
    const auto& query = queries[request % queries.size()];
    search(request % 2 ? std::nullopt : std::optional(with_alice), query, request % 3 ? 50 : 5);
    if (HasFailure()) return;
    partly = partly || std::stoll(unbuilt_from()) > 1;
    // Now and then a new message, an edit of a message whose words are added and of one whose are
    // not yet, and one removed outright.
    if (request % 4 == 0) {
      const std::uint64_t low = 1 + request % 100;
      const std::uint64_t high = 5900 - request % 100;
      ASSERT_TRUE(apply("new", as_event(message(with_bob, bob, 7000 + request, "echarlie " + query))));
      ASSERT_TRUE(apply(
          "edit low",
          BackendEvent{BackendEvent::Edit{
              low % 3 ? with_alice : team, {low, low % 3 ? alice : carol}, 7000 + request, "bravo echarlies", {}}}));
      ASSERT_TRUE(
          apply("edit high",
                BackendEvent{BackendEvent::Edit{
                    high % 3 ? with_alice : team, {high, high % 3 ? alice : carol}, 7000 + request, "delta ok", {}}}));
      const std::uint64_t gone = 3000 + request;
      testing::exec(c, "DELETE FROM messages WHERE sent_at = " + std::to_string(gone));
      ASSERT_TRUE(apply("removed", BackendEvent{BackendEvent::RemoteDelete{gone % 3 ? with_alice : team,
                                                                           {gone, gone % 3 ? alice : carol}}}));
    }
  }
  EXPECT_TRUE(partly);
  EXPECT_EQ(unbuilt_from(), "0");
  for (const auto& query : queries) search(std::nullopt, query);
  CountingReader reader(side());
  EXPECT_EQ(reader.search("charliecho"), (std::pair<Times, int>{{}, 0}));
  // The last edits and removals are taken in by the store's own slices, between its requests.
  index_backlog_taken_in(c);
  expect_index_as_built_afresh(c);
}

}  // namespace
}  // namespace ovla::core
