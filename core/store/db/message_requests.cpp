#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>
#include <unordered_set>

#include "core/store/db/message_rows.hpp"
#include "core/store/db/queries.hpp"
#include "core/store/db/removed_files.hpp"
#include "core/store/db/search_fold.hpp"
#include "core/store/db/search_index.hpp"
#include "core/store/db/search_words.hpp"
#include "core/store/db/sql.hpp"
#include "platform/log/log.hpp"
#include "platform/sqlite/query_builder.hpp"

namespace ovla::core {

using platform::sqlite::Connection;
using platform::sqlite::Null;
using platform::sqlite::QueryBuilder;
using platform::sqlite::Statement;

namespace {

// Steps through every row of a message query; rows are decoded with `conversation_of`. Room for
// `expected` rows is made at once, so that a long result isn't moved as it grows.
template <class ConversationOf>
StoreResult<std::vector<MessageRow>> collect_rows(Statement& stmt, int first, ConversationOf conversation_of,
                                                  std::size_t expected = 0) {
  std::vector<MessageRow> rows;
  rows.reserve(expected);
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto conversation = conversation_of(stmt);
    if (!conversation) return std::unexpected(conversation.error());
    auto decoded = message_from_row(stmt, first, *conversation);
    if (!decoded) return std::unexpected(decoded.error());
    rows.push_back(std::move(*decoded));
  }
  return rows;
}

StoreResult<std::vector<MessageRow>> page_rows(Statement& stmt, const ConversationId& conversation) {
  return collect_rows(stmt, 0, [&](const Statement&) -> StoreResult<ConversationId> { return conversation; });
}

// Appends rows to a page, newest-first ones reversed.
void append_rows(std::vector<MessageRow>&& rows, bool reverse, std::vector<std::int64_t>& ids,
                 std::vector<MessageRecord>& page) {
  if (reverse) std::ranges::reverse(rows);
  ids.reserve(ids.size() + rows.size());
  page.reserve(page.size() + rows.size());
  for (auto& row : rows) {
    ids.push_back(row.id);
    page.push_back(std::move(row.message));
  }
}

// The columns a search reads of a message (m), its conversation first.
constexpr std::string_view search_columns =
    "m.conversation_id, m.id, m.sender, m.sent_at, m.body, m.quote_sender, m.quote_sent_at, "
    "m.quote_preview, m.edited_at, m.deleted, m.direction, m.status, m.expire_timer, m.expire_started_at, "
    "m.timer_change, m.change_sending";

StoreResult<ConversationId> search_row_conversation(const Statement& row) {
  auto id = conversation_id_parse(row.read_text_view(0).value_or(""));
  if (!id) return std::unexpected(StoreError::corrupt("conversation id"));
  return *id;
}

// The words of a search as the search's SQL functions take them: one text, each distinct word
// once in the order of the query, a line feed between two (no word holds one: the query is split
// at white space). However many words a query has, its statement binds this one value.
std::string search_word_list(const std::vector<const std::string*>& words) {
  std::string list;
  for (const std::string* word : words) {
    if (!list.empty()) list += '\n';
    list += *word;
  }
  return list;
}

// Each distinct word of the query once, in the order of the query.
std::vector<const std::string*> distinct_words(const std::vector<std::string>& words) {
  std::vector<const std::string*> distinct;
  std::unordered_set<std::string_view> seen;
  for (const auto& word : words) {
    if (seen.insert(word).second) distinct.push_back(&word);
  }
  return distinct;
}

// The condition that every word of `list` (search_word_list) is held by the body of message m or
// by one of its attachments' transcripts, different words in different places. The transcripts
// are only read for a message whose body lacks a word; joined by a line feed, no word spans two.
void push_holds_words(QueryBuilder& sql, const std::string& list) {
  constexpr std::string_view transcripts =
      "(SELECT group_concat(a.transcript, char(10)) FROM attachments a"
      " WHERE a.message_id = m.id AND a.transcript IS NOT NULL)";
  sql.push("(search_contains_all(").push_bind(list).push(", m.body) OR ");
  sql.push("search_contains_all(").push_bind(list).push(", m.body, ").push(transcripts).push("))");
}

// The room a search's rows are given before they are read: its limit, up to a page of rows that
// costs little whatever comes (a search without a practical limit grows as it reads).
std::size_t search_rows_expected(std::uint32_t limit) { return std::min<std::size_t>(limit, 1024); }

// Puts rows of one sent time in the order of their stored senders (`senders`, one per row from
// `first` on), keeping the order they came in among the same sender.
void order_by_sender(std::vector<MessageRow>& rows, std::size_t first, const std::vector<std::string>& senders,
                     std::size_t count) {
  if (count < 2) return;
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::ranges::stable_sort(order, {}, [&](std::size_t i) -> const std::string& { return senders[i]; });
  std::vector<MessageRow> sorted;
  sorted.reserve(count);
  for (std::size_t i : order) sorted.push_back(std::move(rows[first + i]));
  std::ranges::move(sorted, rows.begin() + static_cast<std::ptrdiff_t>(first));
}

// The first `limit` rows of a walk's statement in the result order (sent time descending, then
// sender ascending), the statement's rows coming by sent time alone: the rows of one sent time are
// ordered by their senders as each time ends, and the walk stops at the first time past the limit.
StoreResult<std::vector<MessageRow>> collect_walk_rows(Statement& stmt, std::uint32_t limit) {
  constexpr int sender_column = 2;
  constexpr int sent_at_column = 3;
  std::vector<MessageRow> rows;
  rows.reserve(search_rows_expected(limit));
  // The stored senders of the rows of the latest sent time, reused from time to time.
  std::vector<std::string> senders;
  std::size_t time_first = 0;
  std::size_t time_rows = 0;
  std::optional<std::int64_t> time;
  while (true) {
    auto row = stmt.step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    const auto sent_at = stmt.read_int(sent_at_column);
    if (sent_at != time) {
      if (rows.size() >= limit) break;
      order_by_sender(rows, time_first, senders, time_rows);
      time = sent_at;
      time_first = rows.size();
      time_rows = 0;
    }
    if (senders.size() <= time_rows) senders.emplace_back();
    senders[time_rows++] = stmt.read_text_view(sender_column).value_or("");
    auto conversation = search_row_conversation(stmt);
    if (!conversation) return std::unexpected(conversation.error());
    auto decoded = message_from_row(stmt, 1, *conversation);
    if (!decoded) return std::unexpected(decoded.error());
    rows.push_back(std::move(*decoded));
  }
  stmt.reset();
  order_by_sender(rows, time_first, senders, time_rows);
  if (rows.size() > limit) rows.resize(limit);
  return rows;
}

// Which messages of its scope a walk reads: all of them, or the candidates only (every message
// below `read_below` read whatever the index holds of it: the candidates were taken from its newest
// blocks); with `since`, those sent then or later only; with `before`, those sent earlier only.
struct WalkAmong {
  const SearchCandidates* candidates = nullptr;
  std::int64_t read_below = 0;
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> before;
};

// The search's hits from the messages of its scope read in the result order (by sent time
// descending, then sender ascending: the index of their times, or of their conversation's), each
// checked, until `limit` of them match; a message that is no candidate is told from the walked
// index's entry alone (it is never read).
StoreResult<std::vector<MessageRow>> search_walk(Connection& connection,
                                                 const std::optional<ConversationId>& conversation,
                                                 const std::string& list, std::uint32_t limit,
                                                 const WalkAmong& among = {}) {
  QueryBuilder sql("SELECT " + std::string(search_columns) + " FROM messages m");
  // The index named, so that the messages come in order as they are read, never sorted whole.
  if (conversation) {
    sql.push(" INDEXED BY messages_by_conversation WHERE m.conversation_id = ")
        .push_bind(conversation_id_display(*conversation));
  } else {
    sql.push(" INDEXED BY messages_by_time WHERE 1");
  }
  if (among.since) sql.push(" AND m.sent_at >= ").push_bind(*among.since);
  if (among.before) sql.push(" AND m.sent_at < ").push_bind(*among.before);
  if (among.candidates) {
    sql.push(" AND (m.id < ").push_bind(among.read_below);
    sql.push(" OR search_candidate(").push_bind(among.candidates->blob()).push(", m.id))");
  }
  sql.push(" AND m.deleted = 0 AND ");
  push_holds_words(sql, list);
  // By sent time alone, as the index gives them: the senders' order among messages of one time is
  // put right as they are read (collect_walk_rows), which spares copying every row into a sorter.
  sql.push(" ORDER BY m.sent_at DESC");
  auto stmt = sql.build_cached(connection);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  return collect_walk_rows(**stmt, limit);
}

// The search's hits among its candidates, each read by its id: those that hold every word of
// `list`, in the result order, at most `limit`.
StoreResult<std::vector<MessageRow>> search_candidates_read(Connection& connection,
                                                            const std::optional<ConversationId>& conversation,
                                                            const SearchCandidates& candidates, const std::string& list,
                                                            std::uint32_t limit) {
  // CROSS JOIN: the candidates first, each message looked up by its id.
  QueryBuilder sql("SELECT " + std::string(search_columns) + " FROM json_each(");
  sql.push_bind(candidates.json_ids()).push(") c CROSS JOIN messages m ON m.id = c.value WHERE m.deleted = 0");
  if (conversation) sql.push(" AND m.conversation_id = ").push_bind(conversation_id_display(*conversation));
  sql.push(" AND ");
  push_holds_words(sql, list);
  sql.push(" ORDER BY m.sent_at DESC, m.sender ASC LIMIT ").push_bind(std::int64_t{limit});
  auto stmt = sql.build_cached(connection);
  if (!stmt) return std::unexpected(sql_error(stmt.error()));
  return collect_rows(**stmt, 1, search_row_conversation, search_rows_expected(limit));
}

StoreResult<std::int64_t> single_integer(Statement& stmt) {
  auto row = stmt.step();
  if (!row) return std::unexpected(sql_error(row.error()));
  const std::int64_t value = *row ? stmt.read_int(0).value_or(0) : 0;
  stmt.reset();
  return value;
}

// The largest message id: how many messages there are, about.
StoreResult<std::int64_t> largest_message_id(Connection& connection) {
  auto stmt = prepare(connection, "SELECT max(id) FROM messages");
  if (!stmt) return std::unexpected(stmt.error());
  return single_integer(**stmt);
}

// How many messages the conversation has, counted up to `at_most` (from the entries of its index).
StoreResult<std::int64_t> conversation_messages(Connection& connection, const ConversationId& conversation,
                                                std::int64_t at_most) {
  auto stmt = prepare(connection,
                      "SELECT count(*) FROM (SELECT 1 FROM messages INDEXED BY messages_by_conversation"
                      " WHERE conversation_id = ?1 LIMIT ?2)");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, conversation_id_display(conversation)).bind(2, at_most);
  return single_integer(**stmt);
}

// The scope's `n`th newest message, from its index's entries alone: its sent time and id
// (std::nullopt when the scope holds fewer).
struct NewestMessage {
  std::int64_t sent_at = 0;
  std::int64_t id = 0;
};
StoreResult<std::optional<NewestMessage>> nth_newest(Connection& connection,
                                                     const std::optional<ConversationId>& conversation,
                                                     std::int64_t n) {
  auto stmt = conversation ? prepare(connection,
                                     "SELECT sent_at, id FROM messages INDEXED BY messages_by_conversation"
                                     " WHERE conversation_id = ?2 ORDER BY sent_at DESC LIMIT 1 OFFSET ?1")
                           : prepare(connection,
                                     "SELECT sent_at, id FROM messages INDEXED BY messages_by_time"
                                     " ORDER BY sent_at DESC LIMIT 1 OFFSET ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, std::max<std::int64_t>(n - 1, 0));
  if (conversation) (*stmt)->bind(2, conversation_id_display(*conversation));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  std::optional<NewestMessage> nth;
  if (*row) nth = NewestMessage{(*stmt)->read_int(0).value_or(0), (*stmt)->read_int(1).value_or(0)};
  (*stmt)->reset();
  return nth;
}

// The highest id down to which the scope holds `limit` of `hits` (messages known to be hits, or
// none of the scope), as far as the conversations of the highest few of them tell; std::nullopt
// when it holds fewer, or the few read don't tell. Over every conversation, the `needed`th of them.
constexpr std::uint64_t hits_placed_most = 256;
StoreResult<std::optional<std::int64_t>> hits_reach_in_scope(Connection& connection,
                                                             const std::optional<ConversationId>& conversation,
                                                             const SearchCandidates& hits, std::uint32_t limit,
                                                             std::uint64_t needed) {
  if (!conversation) return hits.nth_from_top(needed);
  std::string ids = "[";
  for (std::int64_t id : hits.top(hits_placed_most)) {
    if (ids.size() > 1) ids += ',';
    ids += std::to_string(id);
  }
  ids += ']';
  // CROSS JOIN: in the order of the ids, the highest first, each message looked up by its id.
  auto stmt = prepare(connection,
                      "SELECT c.value FROM json_each(?1) c CROSS JOIN messages m ON m.id = c.value"
                      " WHERE m.conversation_id = ?2 LIMIT ?3");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, ids).bind(2, conversation_id_display(*conversation)).bind(3, std::int64_t{limit});
  std::optional<std::int64_t> reach;
  std::uint32_t placed = 0;
  while (true) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    reach = (*stmt)->read_int(0).value_or(0);
    ++placed;
  }
  (*stmt)->reset();
  if (placed < limit) return std::nullopt;
  return reach;
}

// The costs of a search's ways, in messages read and checked by the plain walk (measured on the
// store's bench): a message passed by in a walked index without being read (not a candidate), a
// row of the search index read for a gram, and a candidate read by its id and sorted (on a history
// of a million messages, whose rows the cache mostly lacks: each read waits for a page).
constexpr double passed_cost = 1.0 / 15;
constexpr double gram_row_cost = 2;
constexpr double read_cost = 4;
// A gram is asked for only when the way it opens can be expected to cost at most this share of
// the way without it: the estimates are rough, and where the index saves little the plain walk
// is the safer way.
constexpr double worth_narrowing = 0.75;
// A gram whose rows cost at most this share of the way without it is asked even when the
// estimates see no gain: they take the words as independent, and common words can be held
// together by far fewer messages (seven of twenty ordinary words, each in a third of the
// messages, by one in 30,000), which only the grams tell.
constexpr double cheap_gram = 1.0 / 8;
// The most listed words a search reads to find those that hold one of its words (each a row):
// beyond them its grams are cheaper.
constexpr std::uint64_t listed_words_read = 512;
// As many as the search reads before it tries the plain walk: a word that more hold is common.
constexpr std::uint64_t listed_words_few = 256;
// The keys of the listed words that hold a word decide it, whatever the plan's estimates, when
// they read at most as many rows as this many grams do.
constexpr double deciding_rows = 8;
// The plain walk is tried first, for as many messages as the index shows it needs to find the
// limit's hits, twice over and a few more (all of these when only its grams tell), when they are
// at most this many: it needs no more
// (the hits are that dense in the newest messages), and reading the index would cost as much.
// When it finds fewer, the index's plan follows, and the try cost a few milliseconds at most.
constexpr double walk_tried_most = 6000;
constexpr double walk_tried_least = 256;
// The most grams of one word the index is asked for: each leaves out what a message lacks of the
// word, and a long word (a pasted code, a run of one letter) is told apart by a few of them.
constexpr std::size_t word_grams_asked = 48;

// What a search knows of its messages before it reads any, and what its ways can be expected to
// cost from it.
struct SearchEstimate {
  double messages = 1;  // the largest id
  double indexed = 1;   // of them, those the index holds
  double limit = 1;
  double scope = 1;  // the messages of the scope, as far as counted
  // How many messages of the scope the plain walk reads, were the words held independently.
  double walked = 1;

  // Walking the scope newest first among `candidates` of the messages: the same messages passed
  // by, only the candidates read.
  double walk(double candidates) const { return walked * (passed_cost + std::min(1.0, candidates / indexed)); }
  double read(double candidates) const { return candidates * read_cost; }
};

// A way of narrowing the candidates down to the messages that may hold a word: one of its grams,
// or the keys of the listed words that hold it (search_words.hpp; with the messages whose words
// the index lacks yet), which decide it.
struct WordLookup {
  double messages = 0;  // the messages it leaves, at most
  SearchGram gram = 0;
  std::optional<std::vector<CountedGram>> keys;  // in place of the gram

  // How many rows of the index it reads, of the index's `blocks`.
  double rows(double blocks) const {
    if (!keys) return std::min(messages, blocks);
    double rows = 0;
    for (const auto& key : *keys) rows += std::min(static_cast<double>(key.messages), blocks);
    return rows;
  }
};

// The candidates the index leaves for the words: the keys of the listed words that hold a word
// (always, when they read few rows: they decide it), then each word's rarest gram, the rarest words first, then the words'
// others, the rarest first, while each can be expected to make the search cheaper by a quarter,
// its own rows counted, or costs little beside it (always, with `every`: a way the caller chose).
// A lookup that leaves out few candidates doesn't stop the narrowing: the grams of a word often go
// together, but a rare word of common grams is told apart only by all of them. std::nullopt when
// no lookup was worth asking for. `listed_hits`, given for a query of one word, is set to the
// candidates that hold the key of a listed word holding it: its hits, but for a key two words share
// (the candidates of the long words' key and those not yet built may not hold it), which its grams
// can't leave out.
StoreResult<std::optional<SearchCandidates>> search_narrow(Connection& connection,
                                                           std::vector<std::vector<WordLookup>> lookups,
                                                           const SearchCandidates& unbuilt,
                                                           const SearchEstimate& estimate, std::uint32_t most,
                                                           bool every, std::optional<SearchCandidates>* listed_hits) {
  const double blocks = std::floor(estimate.messages / static_cast<double>(search_blocks::size)) + 1;
  // The listed words' keys that read few rows decide their word: asked first, always.
  const auto deciding_lookup = [&](const WordLookup& lookup) {
    return lookup.keys && lookup.rows(blocks) <= deciding_rows * blocks;
  };
  std::vector<const WordLookup*> order;
  for (const auto& of_word : lookups) {
    for (const auto& lookup : of_word) {
      if (deciding_lookup(lookup)) order.push_back(&lookup);
    }
  }
  std::ranges::sort(order, {}, &WordLookup::messages);
  const std::size_t deciding = order.size();
  std::ranges::sort(lookups, {}, [](const auto& of_word) { return of_word.front().messages; });
  const std::size_t rarest = deciding + lookups.size();
  std::vector<const WordLookup*> others;
  for (const auto& of_word : lookups) {
    if (!deciding_lookup(of_word.front())) order.push_back(&of_word.front());
    for (auto at = of_word.begin() + 1; at != of_word.end(); ++at) {
      if (!deciding_lookup(*at)) others.push_back(&*at);
    }
  }
  std::ranges::stable_sort(others, {}, &WordLookup::messages);
  order.insert(order.end(), others.begin(), others.end());

  const auto best = [&](double c) { return std::min(estimate.walk(c), estimate.read(c)); };
  std::optional<SearchCandidates> candidates;
  std::vector<SearchGram> asked;
  std::uint32_t lookups_asked = 0;
  for (std::size_t at = 0; at < order.size() && lookups_asked < most; ++at) {
    const WordLookup& lookup = *order[at];
    if (!lookup.keys && std::ranges::find(asked, lookup.gram) != asked.end()) continue;
    const double held = lookup.messages;
    const double now = candidates ? static_cast<double>(candidates->count) : estimate.indexed;
    // The hits the listed words' keys gave stay whatever grams are asked.
    const double sure = listed_hits && *listed_hits ? std::min(now, static_cast<double>((*listed_hits)->count)) : 0;
    const double after = candidates ? sure + (now - sure) * std::min(1.0, held / estimate.indexed) : held;
    const double rows =
        lookup.rows(candidates ? std::min(blocks, static_cast<double>(candidates->blocks.size())) : blocks);
    const double without = candidates ? best(now) : estimate.walked;
    const double asking = rows * gram_row_cost;
    if (!every && at >= deciding && asking + best(after) > worth_narrowing * without && asking > cheap_gram * without) {
      if (at < rarest) continue;  // a commoner word may still pay
      break;
    }
    const bool first = !candidates;
    if (!candidates) candidates.emplace();
    ++lookups_asked;
    if (lookup.keys) {
      SearchCandidates* listed = listed_hits ? &listed_hits->emplace() : nullptr;
      if (auto narrowed = search_index_narrow_any(connection, *lookup.keys, unbuilt, first, *candidates, listed);
          !narrowed) {
        return std::unexpected(narrowed.error());
      }
    } else {
      asked.push_back(lookup.gram);
      if (auto narrowed = search_index_narrow(connection, lookup.gram, first, *candidates); !narrowed) {
        return std::unexpected(narrowed.error());
      }
    }
    if (candidates->count == 0) break;
  }
  if (listed_hits && *listed_hits && candidates) (*listed_hits)->intersect(*candidates);
  return candidates;
}

// A word's grams as the index is asked for them: all of a short one, at most word_grams_asked of a
// long one, spread over it (any of them leaves every message that holds the word).
std::vector<CountedGram> grams_asked(std::vector<CountedGram> grams) {
  if (grams.size() <= word_grams_asked) return grams;
  std::vector<CountedGram> spread;
  for (std::size_t at = 0; at < word_grams_asked; ++at) spread.push_back(grams[at * grams.size() / word_grams_asked]);
  return spread;
}

// Each word's lookups, the rarest first: its grams (search_word_grams) and, for a word of four
// bytes or more, the listed words that hold it, when few enough are to be read to tell (those of
// a query of one word given when read already).
StoreResult<std::vector<std::vector<WordLookup>>> search_lookups(Connection& connection,
                                                                 const std::vector<const std::string*>& words,
                                                                 const std::vector<std::vector<CountedGram>>& counted,
                                                                 std::optional<std::vector<CountedGram>> keys_read,
                                                                 std::optional<SearchCandidates>& unbuilt) {
  std::vector<std::vector<WordLookup>> lookups;
  for (std::size_t word = 0; word < words.size(); ++word) {
    auto& of_word = lookups.emplace_back();
    for (const auto& gram : counted[word]) of_word.push_back({static_cast<double>(gram.messages), gram.gram, {}});
    // A word no indexed message holds a gram of needs no more; a short one is decided by its gram.
    if (of_word.front().messages == 0 || words[word]->size() < search_keyed_word_bytes) continue;
    std::optional<std::vector<CountedGram>> keys;
    if (words[word]->size() > search_listed_word_bytes) {
      // Held only within a longer word: no listed one holds it.
      auto count = search_index_count(connection, search_long_words_key);
      if (!count) return std::unexpected(count.error());
      keys.emplace();
      if (*count > 0) keys->push_back({search_long_words_key, *count});
    } else if (keys_read && words.size() == 1) {
      keys = std::move(keys_read);
    } else {
      auto holding = search_words_holding(connection, *words[word], listed_words_read);
      if (!holding) return std::unexpected(holding.error());
      keys = std::move(*holding);
    }
    if (!keys) continue;
    if (!unbuilt) {
      auto span = search_words_unbuilt_span(connection);
      if (!span) return std::unexpected(span.error());
      unbuilt = std::move(*span);
    }
    double messages = static_cast<double>(unbuilt->count);
    for (const auto& key : *keys) messages += static_cast<double>(key.messages);
    of_word.push_back({messages, 0, std::move(*keys)});
    std::ranges::stable_sort(of_word, {}, &WordLookup::messages);
  }
  return lookups;
}

// How many of the newest messages the plain walk reads to find the limit's hits, as the index
// tells it: exactly, for a word of four bytes or more held as a word of the texts by the limit's
// messages at least (how far down from the newest id its key's blocks reach them: hits clustered
// in time count as they lie); else, but for a word that the few listed words holding it hold less
// often than the limit (a rare word: the index answers it, from their keys, kept in `keys`), or
// whose own hits lie far while the other listed words holding it hold it too seldom for the walk
// to find them sooner (a word of one stretch of time long ago), from
// the words taken as independent, each held by the messages its rarest gram leaves (a short
// word's gram decides it): at least the walk's length, the grams being held more often than the
// words. std::nullopt when more than `most`.
struct WalkNeeds {
  double messages = 0;
  bool exact = false;
};
// A word the index keeps as a word of the texts (four bytes or more, but a long one's key is
// shared): the key it is listed by.
std::optional<SearchGram> own_key(const std::vector<const std::string*>& words) {
  if (words.size() != 1 || words.front()->size() < search_keyed_word_bytes ||
      words.front()->size() > search_listed_word_bytes) {
    return std::nullopt;
  }
  return search_word_key(*words.front());
}
// How many messages hold a word's key, and how far down from the newest id the `needed` newest of
// them lie (std::nullopt when fewer hold it).
struct OwnHits {
  std::int64_t holding = 0;
  std::optional<std::int64_t> reach;
};
StoreResult<OwnHits> own_hits(Connection& connection, SearchGram key, double needed) {
  auto holding = search_index_count(connection, key);
  if (!holding) return std::unexpected(holding.error());
  OwnHits own{*holding, std::nullopt};
  if (static_cast<double>(own.holding) < needed) return own;
  auto reach = search_index_reach(connection, key, static_cast<std::uint64_t>(std::ceil(needed)));
  if (!reach) return std::unexpected(reach.error());
  own.reach = *reach;
  return own;
}
// `known`: own_hits of the word for as many as needed, when read already.
StoreResult<std::optional<WalkNeeds>> walk_needs(Connection& connection, const std::vector<const std::string*>& words,
                                                 const std::vector<std::vector<CountedGram>>& counted,
                                                 const SearchEstimate& estimate, double most,
                                                 std::optional<std::vector<CountedGram>>& keys,
                                                 std::optional<OwnHits> known) {
  const auto walk_by_grams = [&]() -> StoreResult<std::optional<WalkNeeds>> {
    double share = 1;
    for (const auto& of_word : counted) share *= std::clamp(of_word.front().messages / estimate.indexed, 0.0, 1.0);
    const double walked = estimate.limit / std::max(share, 1 / estimate.messages);
    if (walked > most) return std::nullopt;
    return WalkNeeds{walked, false};
  };
  if (const auto key = own_key(words)) {
    // The scope holds its share of them, were they spread evenly: the walk passes as many of its
    // messages as the whole history's walk would pass messages.
    const double needed = estimate.limit * std::max(1.0, estimate.messages / std::max(estimate.scope, 1.0));
    if (!known) {
      auto read = own_hits(connection, *key, needed);
      if (!read) return std::unexpected(read.error());
      known = *read;
    }
    const auto holding = known->holding;
    // Of the limit's hits, those its own key gives within the most the walk may read.
    double own_within = 0;
    if (static_cast<double>(holding) >= needed) {
      if (!known->reach) return std::nullopt;
      const double walked =
          (estimate.messages - static_cast<double>(*known->reach) + 1) * estimate.scope / estimate.messages;
      // Further than that, the word may still be held more densely within other words: as its
      // grams tell.
      if (walked <= most) return WalkNeeds{walked, true};
      own_within = estimate.limit * most / walked;
    }
    // Read when its key's hits are too few, or lie far (the walk would find a quarter of them at
    // most): then the listed words that hold it tell whether the walk may find the hits sooner
    // within other words. Nearer, the walk is tried as its grams let the hits be.
    const bool far = static_cast<double>(holding) >= needed;
    if (far && own_within >= estimate.limit / 4) return walk_by_grams();
    // Held by fewer messages than needed only when fewer listed words hold it (each is held by one
    // message at least): with more, it is no rare word, and they needn't be read.
    const auto listed_read =
        far ? listed_words_few : std::min(listed_words_few, static_cast<std::uint64_t>(std::ceil(needed)));
    auto holding_it = search_words_holding(connection, *words.front(), listed_read);
    if (!holding_it) return std::unexpected(holding_it.error());
    if (*holding_it) {
      double messages = 0;
      double within_others = 0;  // of listed words other than itself (links left out: few hold a given word)
      for (const auto& held : **holding_it) {
        messages += static_cast<double>(held.messages);
        if (held.gram != *key && held.gram != search_long_words_key)
          within_others += static_cast<double>(held.messages);
      }
      keys = std::move(*holding_it);
      if (messages < needed) return std::nullopt;
      if (far && own_within + within_others / estimate.indexed * most < estimate.limit) return std::nullopt;
    }
  }
  return walk_by_grams();
}

// The most blocks of the index a walk among the newest messages takes its candidates from: below
// them (a message stored long before it was sent) it reads every message.
constexpr std::int64_t newest_blocks_read = 16;
// The most grams asked for them, the first of each word first: a few leave out most messages that
// don't hold the words, and each costs a lookup per block.
constexpr std::size_t newest_grams_asked = 8;

// Each word's grams as a walk among the newest messages asks for them: the rarest first, when
// counted; else spread over the word.
std::vector<std::vector<SearchGram>> grams_by_word(const std::vector<std::vector<CountedGram>>& counted) {
  std::vector<std::vector<SearchGram>> grams;
  for (const auto& of_word : counted) {
    auto& of = grams.emplace_back();
    for (const auto& gram : of_word) of.push_back(gram.gram);
  }
  return grams;
}
std::vector<std::vector<SearchGram>> grams_by_word(const std::vector<const std::string*>& words) {
  std::vector<std::vector<CountedGram>> uncounted;
  for (const std::string* word : words) {
    std::vector<CountedGram> grams;
    for (const SearchGram gram : search_word_grams(*word)) grams.push_back({gram, 0});
    uncounted.push_back(grams_asked(std::move(grams)));
  }
  return grams_by_word(uncounted);
}

// The candidates among the messages from `lowest` up to `largest` (the newest blocks of the index
// at most), as the blocks of the words' grams leave them, with the noted ones among them; and the
// id below which a walk reads every message.
struct NewestCandidates {
  SearchCandidates candidates;
  std::int64_t read_below = 0;
};
StoreResult<NewestCandidates> newest_candidates(Connection& connection,
                                                const std::vector<std::vector<SearchGram>>& grams, std::int64_t lowest,
                                                std::int64_t largest, const SearchCandidates& noted) {
  NewestCandidates newest;
  newest.read_below = std::max(lowest, (search_blocks::of(largest) - newest_blocks_read + 1) * search_blocks::size);
  newest.candidates = SearchCandidates::span(newest.read_below, largest);
  std::size_t asked = 0;
  for (std::size_t at = 0; asked < newest_grams_asked; ++at) {
    bool more = false;
    for (const auto& of_word : grams) {
      if (at >= of_word.size() || asked == newest_grams_asked || newest.candidates.blocks.empty()) continue;
      more = true;
      ++asked;
      if (auto narrowed = search_index_narrow(connection, of_word[at], false, newest.candidates); !narrowed) {
        return std::unexpected(narrowed.error());
      }
    }
    if (!more) break;
  }
  auto noted_here = SearchCandidates::span(newest.read_below, largest);
  noted_here.intersect(noted);
  newest.candidates.merge(noted_here);
  return newest;
}

// The search's hits. The index leaves the candidates (with the messages still noted, read
// directly); the plan weighs the plain walk (every message of the scope newest first, checked,
// until the limit's hits) against narrowing through the index and then walking the candidates
// newest first or reading them all by their ids, and takes no way that can be expected to cost
// more than the plain walk.
StoreResult<std::vector<MessageRow>> search_rows(Connection& connection,
                                                 const std::optional<ConversationId>& conversation,
                                                 const std::vector<std::string>& query, std::uint32_t limit,
                                                 const SearchWays& ways) {
  const auto words = distinct_words(query);
  const std::string list = search_word_list(words);
  auto plain = [&] { return search_walk(connection, conversation, list, limit); };
  if (ways.index_grams == 0 || ways.way == SearchWays::Way::Plain) return plain();
  const bool chosen = ways.way != SearchWays::Way::Planned;
  const double walk_first = std::min(walk_tried_most, static_cast<double>(ways.walk_tried.value_or(walk_tried_most)));

  auto largest = largest_message_id(connection);
  if (!largest) return std::unexpected(largest.error());
  SearchEstimate estimate;
  estimate.messages = static_cast<double>(std::max<std::int64_t>(*largest, 1));
  estimate.limit = limit;
  estimate.scope = estimate.messages;

  // The noted messages, which the index holds as they were (or not at all), are candidates
  // whatever it holds: the search never waits for the store to take them in.
  auto noted = search_index_noted_candidates(connection, ways.noted_listed);
  if (!noted) return std::unexpected(noted.error());
  estimate.indexed = std::max(1.0, estimate.messages - static_cast<double>(noted->count));

  // The walk among the newest messages as far as `needs` tell: the hits when it finds the limit's
  // there (every later message is older), or the whole scope was walked. Where it found some and
  // the rest can be expected as near below (at the same density, twice over, within as many
  // messages again as it may read first), it goes on there before it gives up: a walk that found
  // most of the hits ends sooner than the index's plan would. It reads only the candidates the
  // index's newest blocks leave: the others are told from the walked index's entries.
  const auto walk_newest_stretch = [&](const std::vector<std::vector<SearchGram>>& grams, std::uint32_t wanted,
                                       double tried, std::optional<std::int64_t> before)
      -> StoreResult<std::pair<std::vector<MessageRow>, std::optional<std::int64_t>>> {
    auto nth = nth_newest(connection, conversation, static_cast<std::int64_t>(std::ceil(tried)));
    if (!nth) return std::unexpected(nth.error());
    // The candidates from the `tried`th newest message's id up: below it lie mostly older ones
    // (read in full, should any be newer).
    std::optional<std::int64_t> since;
    if (*nth) since = (*nth)->sent_at;
    auto among = newest_candidates(connection, grams, *nth ? (*nth)->id : 0, *largest, *noted);
    if (!among) return std::unexpected(among.error());
    auto found =
        search_walk(connection, conversation, list, wanted, {&among->candidates, among->read_below, since, before});
    if (!found) return std::unexpected(found.error());
    return std::pair{std::move(*found), since};
  };
  const auto walk_newest =
      [&](const WalkNeeds& needs,
          const std::vector<std::vector<SearchGram>>& grams) -> StoreResult<std::optional<std::vector<MessageRow>>> {
    // Twice as many as the index tells exactly; as many as it may when its grams tell.
    const double tried = needs.exact ? std::min(walk_first, 2 * needs.messages + walk_tried_least) : walk_first;
    auto first = walk_newest_stretch(grams, limit, tried, std::nullopt);
    if (!first) return std::unexpected(first.error());
    auto& [found, since] = *first;
    if (!since || found.size() == limit) return std::move(found);
    if (found.empty()) return std::nullopt;
    const double rest = 2 * tried * static_cast<double>(limit - found.size()) / static_cast<double>(found.size());
    if (rest > walk_first) return std::nullopt;
    const auto left = limit - static_cast<std::uint32_t>(found.size());
    auto more = walk_newest_stretch(grams, left, tried + rest, since);
    if (!more) return std::unexpected(more.error());
    std::ranges::move(more->first, std::back_inserter(found));
    if (!more->second || more->first.size() == left) return std::move(found);
    return std::nullopt;
  };

  // One word over every conversation, held as a word of the texts by the limit's newest messages
  // near the top: walked at once, before the grams' counts are read (its own key tells
  // where they lie, hits clustered in time as they lie).
  std::optional<OwnHits> own;
  bool walked_newest = false;
  if (const auto key = own_key(words); key && !chosen && !conversation) {
    auto read = own_hits(connection, *key, estimate.limit);
    if (!read) return std::unexpected(read.error());
    own = *read;
    const double walked = own->reach ? estimate.messages - static_cast<double>(*own->reach) + 1 : walk_tried_most + 1;
    if (walked <= walk_tried_most) {
      auto found = walk_newest({walked, true}, grams_by_word(words));
      if (!found) return std::unexpected(found.error());
      if (*found) return std::move(**found);
      walked_newest = true;
    }
  }

  std::vector<std::vector<CountedGram>> counted;
  {
    auto all = search_index_counts(connection, words);
    if (!all) return std::unexpected(all.error());
    for (auto& of_word : *all) counted.push_back(grams_asked(std::move(of_word)));
  }
  // A word no indexed message holds leaves the noted messages only.
  const bool held_nowhere =
      std::ranges::any_of(counted, [](const auto& of_word) { return of_word.front().messages == 0; });
  if (held_nowhere && noted->count == 0) return std::vector<MessageRow>{};

  if (conversation) {
    // A scope that the walk tried first would read whole is walked at once; a larger one is
    // counted as far as its share of the messages changes the plan (where the walk costs about
    // what a few grams do), and beyond taken as all of them.
    const auto counted_most =
        static_cast<std::int64_t>(std::max(walk_tried_most, 32 * (estimate.messages / search_blocks::size + 1)));
    auto in_scope = conversation_messages(connection, *conversation, counted_most + 1);
    if (!in_scope) return std::unexpected(in_scope.error());
    if (static_cast<double>(*in_scope) <= walk_first && !chosen) return plain();
    if (*in_scope <= counted_most) estimate.scope = std::min(estimate.messages, static_cast<double>(*in_scope));
  }

  // The plain walk first, as far as the index shows the hits lie: when it finds the limit's hits
  // there, they are the answer.
  std::optional<std::vector<CountedGram>> keys_read;
  if (!chosen && !held_nowhere && !walked_newest) {
    auto needs = walk_needs(connection, words, counted, estimate, walk_tried_most, keys_read, own);
    if (!needs) return std::unexpected(needs.error());
    if (*needs) {
      auto found = walk_newest(**needs, grams_by_word(counted));
      if (!found) return std::unexpected(found.error());
      if (*found) return std::move(**found);
    }
  }
  estimate.walked = estimate.scope;

  // The walk among the candidates passes the scope's messages down to its limit's hits (the
  // scope's share of them, were they spread evenly): told from the index's candidates, which hold
  // the words (the keys and a short word's gram decide them), not from the noted ones, which
  // mostly don't (none of them a hit: the walk passes the whole scope).
  const double share = estimate.scope / estimate.messages;
  const auto needed = static_cast<std::uint64_t>(std::ceil(estimate.limit / share));
  std::optional<std::int64_t> hits_reach;
  std::optional<SearchCandidates> candidates;
  if (held_nowhere) {
    candidates = std::move(*noted);
  } else {
    std::optional<SearchCandidates> unbuilt;
    auto lookups = search_lookups(connection, words, counted, std::move(keys_read), unbuilt);
    if (!lookups) return std::unexpected(lookups.error());
    std::optional<SearchCandidates> listed_hits;
    auto found = search_narrow(connection, std::move(*lookups), unbuilt.value_or(SearchCandidates{}), estimate,
                               ways.index_grams, chosen, words.size() == 1 ? &listed_hits : nullptr);
    if (!found) return std::unexpected(found.error());
    candidates = std::move(*found);
    if (!candidates) return plain();
    // The walk among the candidates stops at the limit's hits, not at the limit's candidates: where
    // the candidates known to be hits tell where those lie, they decide (false candidates, such as
    // long messages holding every gram of the word, may lie far above the hits).
    if (listed_hits) {
      auto reach = hits_reach_in_scope(connection, conversation, *listed_hits, limit, needed);
      if (!reach) return std::unexpected(reach.error());
      hits_reach = *reach;
    } else {
      hits_reach = candidates->nth_from_top(needed);
    }
    candidates->merge(*noted);
  }
  if (candidates->count == 0) return std::vector<MessageRow>{};

  const double count = static_cast<double>(candidates->count);
  bool read = ways.way == SearchWays::Way::Read;
  if (!chosen) {
    const double passed =
        hits_reach ? std::min(estimate.scope, (estimate.messages - static_cast<double>(*hits_reach) + 1) * share)
                   : estimate.scope;
    const double walking = passed * passed_cost + count * share * passed / estimate.scope;
    read = estimate.read(count) <= walking;
  }
  if (read) return search_candidates_read(connection, conversation, *candidates, list, limit);
  return search_walk(connection, conversation, list, limit, {&*candidates, 0, std::nullopt, std::nullopt});
}

}  // namespace

StoreResult<std::vector<MessageRecord>> db_messages_before(Connection& connection, const ConversationId& conversation,
                                                           std::uint32_t limit,
                                                           const std::optional<MessageRef>& cursor) {
  std::optional<std::int64_t> cursor_time;
  std::optional<std::string> cursor_sender;
  if (cursor) {
    auto time = stored_integer(cursor->sent_at, "timestamp");
    if (!time) return std::unexpected(time.error());
    cursor_time = *time;
    cursor_sender = message_sender_text(*cursor);
  }
  // Two statements rather than "?2 IS NULL OR ...": the disjunction keeps SQLite from seeking the
  // index to the cursor, and a page deep in history would scan every newer message.
  auto stmt =
      prepare(connection, "SELECT " + std::string(message_columns) + " FROM messages WHERE conversation_id = ?1" +
                              (cursor ? " AND (sent_at, sender) < (?2, ?3)" : "") +
                              " ORDER BY sent_at DESC, sender DESC LIMIT ?4");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, conversation_id_display(conversation)).bind(4, limit);
  if (cursor) (*stmt)->bind(2, *cursor_time).bind(3, *cursor_sender);
  auto rows = page_rows(**stmt, conversation);
  if (!rows) return std::unexpected(rows.error());

  std::vector<std::int64_t> ids;
  std::vector<MessageRecord> page;
  append_rows(std::move(*rows), true, ids, page);
  if (auto details = page_details_load(connection, ids, page); !details) return std::unexpected(details.error());
  return page;
}

StoreResult<std::vector<MessageRecord>> db_messages_around(Connection& connection, const ConversationId& conversation,
                                                           std::uint32_t limit, std::uint64_t anchor) {
  auto time = stored_integer(anchor, "timestamp");
  if (!time) return std::unexpected(time.error());
  const std::string id = conversation_id_display(conversation);

  auto older_stmt = prepare(connection, "SELECT " + std::string(message_columns) +
                                            " FROM messages WHERE conversation_id = ?1 AND sent_at <= ?2"
                                            " ORDER BY sent_at DESC, sender DESC LIMIT ?3");
  if (!older_stmt) return std::unexpected(older_stmt.error());
  (*older_stmt)->bind(1, id).bind(2, *time).bind(3, limit);
  auto older = page_rows(**older_stmt, conversation);
  if (!older) return std::unexpected(older.error());

  auto newer_stmt = prepare(connection, "SELECT " + std::string(message_columns) +
                                            " FROM messages WHERE conversation_id = ?1 AND sent_at > ?2"
                                            " ORDER BY sent_at ASC, sender ASC LIMIT ?3");
  if (!newer_stmt) return std::unexpected(newer_stmt.error());
  (*newer_stmt)->bind(1, id).bind(2, *time).bind(3, limit);
  auto newer = page_rows(**newer_stmt, conversation);
  if (!newer) return std::unexpected(newer.error());

  std::vector<std::int64_t> ids;
  std::vector<MessageRecord> page;
  append_rows(std::move(*older), true, ids, page);
  append_rows(std::move(*newer), false, ids, page);
  if (auto details = page_details_load(connection, ids, page); !details) return std::unexpected(details.error());
  return page;
}

StoreResult<std::vector<SearchHit>> db_search_messages(Connection& connection,
                                                       const std::optional<ConversationId>& conversation,
                                                       const std::string& query, std::uint32_t limit,
                                                       const SearchWays& ways) {
  auto words = query_words(query);
  if (limit == 0 || words.empty()) return std::vector<SearchHit>{};
  OVLA_STORE_SQL(ensure_search_fold_function(connection));
  auto rows = search_rows(connection, conversation, words, limit, ways);
  if (!rows) return std::unexpected(rows.error());

  // Each message moved once, into its hit, and its details loaded there.
  std::vector<std::int64_t> ids;
  std::vector<SearchHit> hits;
  ids.reserve(rows->size());
  hits.reserve(rows->size());
  for (auto& row : *rows) {
    ids.push_back(row.id);
    ConversationId in = row.message.conversation;
    hits.emplace_back(std::move(row.message), std::nullopt, std::move(in));
  }
  auto details = page_details_load(connection, ids, [&](std::size_t i) -> MessageRecord& { return hits[i].message; });
  if (!details) return std::unexpected(details.error());
  for (auto& hit : hits) hit.transcript = search_hit_transcript(hit.message, words);
  return hits;
}

StoreResult<std::vector<ReceiptRecord>> db_load_receipts(Connection& connection, const MessageRef& message) {
  auto time = stored_integer(message.sent_at, "timestamp");
  if (!time) return std::unexpected(time.error());
  auto stmt = prepare(connection,
                      "SELECT recipient, status, updated_at FROM message_receipts "
                      "WHERE sender = ?1 AND sent_at = ?2 ORDER BY updated_at ASC, recipient ASC");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, message_sender_text(message)).bind(2, *time);
  std::vector<ReceiptRecord> receipts;
  while (true) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    auto recipient = service_id_parse((*stmt)->read_text(0).value_or(""));
    if (!recipient) return std::unexpected(StoreError::corrupt("message_receipts.recipient"));
    auto status = message_status_parse((*stmt)->read_text(1).value_or(""));
    if (!status) return std::unexpected(StoreError::corrupt("status"));
    auto updated = (*stmt)->read_int(2).value_or(-1);
    if (updated < 0) return std::unexpected(StoreError::corrupt("message_receipts.updated_at"));
    receipts.push_back(ReceiptRecord{*recipient, *status, static_cast<std::uint64_t>(updated)});
  }
  return receipts;
}

StoreResult<void> db_update_attachment(Connection& connection, const MessageRef& message, std::uint64_t index,
                                       const AttachmentRecord& attachment) {
  auto offset = stored_integer(index, "attachment");
  if (!offset) return std::unexpected(offset.error());
  auto time = stored_integer(message.sent_at, "timestamp");
  if (!time) return std::unexpected(time.error());

  const auto* file = std::get_if<AttachmentStatus::Downloaded>(&attachment.status.kind);
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  auto find = prepare(connection,
                      "SELECT a.id FROM attachments a JOIN messages m ON m.id = a.message_id "
                      "WHERE m.sender = ?1 AND m.sent_at = ?2 ORDER BY a.id LIMIT 1 OFFSET ?3");
  if (!find) return std::unexpected(find.error());
  (*find)->bind(1, message_sender_text(message)).bind(2, *time).bind(3, *offset);
  auto row = (*find)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  if (!*row) {
    OVLA_DEBUG("ovla_core::store::db::attachments", "attachment update for an unknown message or index");
    // A download that landed after its message left (or for none stored): no row will name the
    // file, so it is listed for removal.
    if (file) {
      if (auto listed = file_list(connection, file->path); !listed) return listed;
    }
    return tx->commit();
  }
  std::int64_t attachment_id = (*find)->read_int(0).value_or(0);
  (*find)->reset();

  std::optional<std::int64_t> size;
  if (attachment.size) {
    auto stored = stored_integer(*attachment.size, "attachment size");
    if (!stored) return std::unexpected(stored.error());
    size = *stored;
  }
  auto columns = attachment_status_columns(attachment.status);
  if (!columns) return std::unexpected(columns.error());

  auto update = prepare(connection,
                        "UPDATE attachments SET size = coalesce(?1, size), "
                        "width = coalesce(?2, width), "
                        "height = coalesce(?3, height), "
                        "status = ?4, "
                        "local_path = ?5, "
                        "voice_note = CASE WHEN ?6 != 0 THEN 1 ELSE voice_note END, "
                        "duration_secs = coalesce(?7, duration_secs), "
                        "waveform = coalesce(?8, waveform), "
                        "transcript = coalesce(?9, transcript), "
                        "transcript_source = coalesce(?10, transcript_source) "
                        "WHERE id = ?11");
  if (!update) return std::unexpected(update.error());
  (*update)
      ->bind(1, size)
      .bind(2, attachment.width)
      .bind(3, attachment.height)
      .bind(4, columns->status)
      .bind(5, columns->local_path)
      .bind(6, attachment.voice_note)
      .bind(7, attachment.duration_secs)
      .bind(8, attachment.waveform)
      .bind(9, attachment.transcript)
      .bind(10, transcript_source_column(attachment.transcript_source))
      .bind(11, attachment_id);
  OVLA_STORE_SQL((*update)->run());
  // A row names the file again: a line an earlier removal left must not take it away.
  if (file) {
    if (auto unlisted = file_unlist(connection, file->path); !unlisted) return unlisted;
  }
  return tx->commit();
}

StoreResult<std::uint64_t> db_fail_unsent(Connection& connection) {
  // The status is written out, not bound: only then can the planner use the index of the messages
  // left sending (messages_sending) instead of scanning them all. One deleted for everyone meanwhile
  // is no send to try again: its deletion, kept by the backend, goes out after whatever of it did,
  // and its mark is where that deletion stands (change_sending).
  auto tx = WriteScope::begin(connection);
  if (!tx) return std::unexpected(tx.error());
  auto stmt = prepare(connection,
                      "UPDATE messages SET status = iif(deleted, 'sent', 'failed') "
                      "WHERE status = 'sending' AND direction = 'outgoing'");
  if (!stmt) return std::unexpected(stmt.error());
  OVLA_STORE_SQL((*stmt)->run());
  const auto unsent = static_cast<std::uint64_t>(connection.changes());
  // An edit or deletion for everyone the run left going out: the backend reports those it still
  // keeps at the catch-up that follows (going out again, stopped, or taken); one it never kept (the
  // run ended before it was handed on) shows as not sent, with Retry, instead of going out forever.
  auto changes = prepare(connection, "UPDATE messages SET change_sending = 'failed' WHERE change_sending = 'sending'");
  if (!changes) return std::unexpected(changes.error());
  OVLA_STORE_SQL((*changes)->run());
  if (auto committed = tx->commit(); !committed) return std::unexpected(committed.error());
  return unsent;
}

}  // namespace ovla::core
