/*
 * Answers which index keys can lead to a search word, and keeps the mark of how far the messages'
 * words are indexed. A lookup narrows the listed words by trigram, reads those left to confirm the
 * match, and turns them into keys with message counts. Messages from the mark on aren't covered by
 * that, so their ids are given separately as a span of candidates.
 */
#include "core/store/db/search_words.hpp"

#include <algorithm>

#include "core/store/db/search_grams.hpp"
#include "core/store/db/sql.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

StoreResult<std::optional<std::int64_t>> search_words_unbuilt_from(Connection& connection) {
  auto stmt = prepare(connection, "SELECT min(from_id) FROM message_search_words_unbuilt");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  std::optional<std::int64_t> from;
  // min() over an empty table still returns a row, holding NULL; that is the case where nothing is
  // left to do.
  if (*row && !(*stmt)->is_null(0)) from = (*stmt)->read_int(0).value_or(0);
  (*stmt)->reset();
  return from;
}

// Replaces the mark: with messages done up to 40, the caller passes 41. An empty table reads as
// all done, so the delete and the insert belong in one transaction.
StoreResult<void> search_words_mark_built(Connection& connection, std::optional<std::int64_t> from) {
  OVLA_STORE_SQL(connection.execute("DELETE FROM message_search_words_unbuilt"));
  if (!from) return {};
  auto stmt = prepare(connection, "INSERT INTO message_search_words_unbuilt (from_id) VALUES (?1)");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, *from);
  OVLA_STORE_SQL((*stmt)->run());
  return {};
}

StoreResult<SearchCandidates> search_words_unbuilt_span(Connection& connection) {
  auto from = search_words_unbuilt_from(connection);
  if (!from) return std::unexpected(from.error());
  if (!*from) return SearchCandidates{};
  auto stmt = prepare(connection, "SELECT max(id) FROM messages");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  const std::int64_t largest = *row ? (*stmt)->read_int(0).value_or(0) : 0;
  (*stmt)->reset();
  return SearchCandidates::span(**from, largest);
}

StoreResult<std::optional<std::vector<CountedGram>>> search_words_holding(Connection& connection, std::string_view word,
                                                                          std::uint64_t most) {
  // The listed words that hold every trigram of the word, then those of them that hold it.
  SearchCandidates listed;
  bool first = true;
  for (SearchGram gram : search_word_grams(word)) {
    auto narrowed = search_index_narrow(connection, gram, first, listed, "message_search_word_grams");
    if (!narrowed) return std::unexpected(narrowed.error());
    first = false;
    // Further trigrams could only narrow an empty set.
    if (listed.count == 0) break;
  }
  // Decided before any word is read. This differs from an empty result, which says that no message
  // holds the word.
  if (listed.count > most) return std::nullopt;
  auto read = prepare(connection, "SELECT word FROM message_search_words WHERE id = ?1");
  if (!read) return std::unexpected(read.error());
  std::vector<SearchGram> keys;
  for (const auto& [block, ids] : listed.blocks) {
    std::optional<StoreError> failed;
    search_blocks::each(ids, [&](unsigned offset) {
      // The callback can't end the walk, so after a failure the remaining ids are passed over.
      if (failed) return;
      (*read)->bind(1, block * search_blocks::size + offset);
      auto row = (*read)->step();
      if (!row) {
        failed = sql_error(row.error());
      } else if (*row) {
        const auto listed_word = (*read)->read_text_view(0).value_or("");
        // Holding all the trigrams isn't enough: "abcxbcd" has both "abc" and "bcd" but not
        // "abcd".
        if (listed_word.find(word) != std::string_view::npos) keys.push_back(search_word_key(listed_word));
      }
      (*read)->reset();
    });
    if (failed) return std::unexpected(*failed);
  }
  // A longer word holds it too, unlisted.
  keys.push_back(search_long_words_key);
  // Different words may share a key, whose messages must be counted once.
  std::ranges::sort(keys);
  keys.erase(std::ranges::unique(keys).begin(), keys.end());

  std::vector<CountedGram> counted;
  for (SearchGram key : keys) {
    auto messages = search_index_count(connection, key);
    if (!messages) return std::unexpected(messages.error());
    if (*messages > 0) counted.push_back({key, *messages});
  }
  return counted;
}

}  // namespace ovla::core
