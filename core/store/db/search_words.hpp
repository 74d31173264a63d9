#pragma once
// The words the search index keeps keys of (search_grams.hpp: the texts' words of four bytes or
// more), listed (message_search_words), with the listed words' trigrams in a table of the index's
// form over their ids (message_search_word_grams). A search word of four bytes or more is held by
// a text only within one of its words, so the messages that hold it are among those that hold
// the key of a listed word holding it, or of the long words (search_long_words_key): found without
// reading a message, and none when no listed word holds it and no message a long word. The list
// holds every word of what the index holds but the long ones (and may keep a word no message holds
// any more whose key another word shares).
//
// The index of a history written before it kept words adds the keys of the messages it holds by
// slices, lowest ids first (search_index_catch_up); until then the messages from the lowest id
// not yet done on (message_search_words_unbuilt) may hold any word.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/store/db/search_index.hpp"
#include "core/store/request.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// The lowest id whose words the index may not hold yet; none when it holds every message's.
StoreResult<std::optional<std::int64_t>> search_words_unbuilt_from(platform::sqlite::Connection& connection);
// Records how far the words are done: `from` on are left, none when every message's are.
StoreResult<void> search_words_mark_built(platform::sqlite::Connection& connection, std::optional<std::int64_t> from);
// The ids whose words the index may not hold yet, up to the largest, as candidates (none when it
// holds every message's).
StoreResult<SearchCandidates> search_words_unbuilt_span(platform::sqlite::Connection& connection);

// The keys of the listed words that hold `word` (folded as search words are, four bytes or more),
// and the long words' key, with their counts (those no message holds left out); std::nullopt when
// more than `most` listed words would have to be read to tell.
StoreResult<std::optional<std::vector<CountedGram>>> search_words_holding(platform::sqlite::Connection& connection,
                                                                          std::string_view word, std::uint64_t most);

}  // namespace ovla::core
