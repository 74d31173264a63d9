#pragma once
// The search index: for each gram (search_grams.hpp: a byte, a pair or a trigram of the messages'
// texts in the search folding), which messages hold it. A message whose texts hold a word holds
// every gram of it, so the messages that hold all the grams of a search's words are a superset of
// its hits: the candidates, whose texts are then checked.
//
// message_search holds, per gram and block of 4096 message ids, the ids of the block that hold
// it; message_search_counts, per gram, how many messages hold it. Writes note the messages whose
// texts they add or change (message_search_pending), with what the index holds of each (its texts
// as they were taken in; none for a message never taken in): taking a noted message in adds what
// only its texts now hold and takes out what only its old ones held, so the index holds what the
// messages hold, and its counts stay true. A removed message goes to a list of its own
// (message_search_removed, with what the index holds of it), out of the noted span that a search
// reads directly. The index takes the noted messages in by slices (the store between its
// requests, a search before it starts) and the removed ones out (the store); a search reads the
// messages still noted directly, and finds no removed one, whatever the index still holds of it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/db/search_grams.hpp"
#include "core/store/request.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// The messages the index leaves for a search; none can be a hit outside them.
struct SearchCandidates {
  // The candidates among the ids of one block, one bit each.
  struct Block {
    std::int64_t block = 0;
    search_blocks::Ids ids{};
  };
  std::vector<Block> blocks;  // ascending, none empty
  std::uint64_t count = 0;

  // Every id from `low` to `high` (none when `high` is below `low`).
  static SearchCandidates span(std::int64_t low, std::int64_t high);
  // Adds the candidates of `other`.
  void merge(const SearchCandidates& other);
  // Keeps only the candidates `other` holds too.
  void intersect(const SearchCandidates& other);
  // The ids, ascending, as a JSON array ("[3,17]"): one value for the statement that reads them.
  std::string json_ids() const;
  // The candidates as one value for search_candidate(candidates, id) (search_fold.hpp): each
  // block's number (8 bytes) and its 4096 bits (512 bytes), ascending, little-endian.
  platform::sqlite::Blob blob() const;
  // The id of the `n`th candidate from the highest down (the highest is the first); std::nullopt
  // when there are fewer.
  std::optional<std::int64_t> nth_from_top(std::uint64_t n) const;
  // The `n` highest ids (all, when fewer), the highest first.
  std::vector<std::int64_t> top(std::uint64_t n) const;
  // Whether `blob` (as blob() writes it) holds the id.
  static bool blob_holds(std::span<const std::uint8_t> blob, std::int64_t id);
};

// How much of the noted messages one catch-up takes in, and in how long: it stops taking more
// once a sixth of the time has gone by (writing them takes the rest), or once what it took would
// write `rows` rows of the index, whichever comes first; checked after each message.
struct SearchIndexSlice {
  std::uint64_t messages = std::numeric_limits<std::uint64_t>::max();
  std::chrono::nanoseconds time = std::chrono::nanoseconds::max();
  std::uint64_t rows = std::numeric_limits<std::uint64_t>::max();
  // Whether the removed messages are taken out too, before the noted ones (a search needs only
  // the noted ones: a removed message is no hit).
  bool removed = true;
  // Whether the words of messages taken in before the index kept them are added too, after the
  // noted ones (search_words.hpp; a search reads those messages as candidates meanwhile).
  bool build = true;
  // When given, it stops taking more once this is set (a request waits for it).
  const std::atomic<bool>* until = nullptr;
  // With `until`: once it is set, the slice is undone instead, even while it writes (its
  // transaction rolled back, nothing taken in), and fails as interrupted (search_slice_undone):
  // the request waits for the rollback only.
  bool undo_when_waited = false;
};

// Whether a slice failed only because it was undone for a request (undo_when_waited).
bool search_slice_undone(const StoreError& error);

// How many noted messages a search reads as a list of their ids; with more (an upgrade, a large
// catch-up), it reads the span from the lowest noted id to the highest, which the store's build
// narrows from below.
constexpr std::uint64_t search_noted_listed = 20'000;
// How long one slice of the store's build may take.
constexpr std::chrono::milliseconds search_index_slice_time{20};

// Takes out the removed messages, takes in the noted ones and adds the words the index lacks,
// lowest ids first, up to the slice, in one transaction (or in the caller's); true when messages
// remain. `rows_written`, when given, is set to the rows of the index the slice wrote (what its
// time went on).
StoreResult<bool> search_index_catch_up(platform::sqlite::Connection& connection, const SearchIndexSlice& slice = {},
                                        std::uint64_t* rows_written = nullptr);

// Takes in the noted messages among `ids` at once, in the caller's transaction: a message removed
// or emptied there leaves the index and the pending table, texts and all, with the change.
StoreResult<void> search_index_take_in(platform::sqlite::Connection& connection, std::span<const std::int64_t> ids);

// Whether the store has index work to do between its requests: a noted message (a search never
// takes one in: it reads the noted messages as candidates), a removed message (or a noted one that
// is gone), whose ids the index should not keep, or messages whose words the index lacks.
StoreResult<bool> search_index_work_waits(platform::sqlite::Connection& connection);
// How many messages are still noted, counted up to one more than `at_most`.
StoreResult<std::uint64_t> search_index_noted(platform::sqlite::Connection& connection, std::uint64_t at_most);
// The noted messages as candidates, read at once however many are noted: their ids when at most
// `listed` are noted, else every id from the lowest noted to the highest. The index is built from
// the lowest ids up, so that beyond a few changes of messages already taken in, the messages
// noted are those of the span.
StoreResult<SearchCandidates> search_index_noted_candidates(platform::sqlite::Connection& connection,
                                                            std::uint64_t listed = search_noted_listed);

// A gram of a search word with the number of messages the index holds for it.
struct CountedGram {
  SearchGram gram = 0;
  std::int64_t messages = 0;
};

// Each word's grams (search_word_grams) with their counts, rarest first.
StoreResult<std::vector<std::vector<CountedGram>>> search_index_counts(platform::sqlite::Connection& connection,
                                                                       const std::vector<const std::string*>& words);

// How many messages the index holds for one gram (a word's key among them).
StoreResult<std::int64_t> search_index_count(platform::sqlite::Connection& connection, SearchGram gram);
// The id of the `n`th message from the highest id down that the index holds for `gram`, reading
// its blocks from the newest on as far as they reach it; std::nullopt when fewer hold it.
StoreResult<std::optional<std::int64_t>> search_index_reach(platform::sqlite::Connection& connection, SearchGram gram,
                                                            std::uint64_t n);

// Narrows the candidates down to the messages that also hold `gram`; `first`: the candidates are
// every message that holds it. `table`: the index's table of blocks to read (message_search, or
// the listed words' message_search_word_grams).
StoreResult<void> search_index_narrow(platform::sqlite::Connection& connection, SearchGram gram, bool first,
                                      SearchCandidates& candidates, std::string_view table = "message_search");
// The same for the messages that hold one of `keys`, or are among `also`; `listed`, when given,
// gains those of them that hold a listed word's key (not the long words' one, nor `also`).
StoreResult<void> search_index_narrow_any(platform::sqlite::Connection& connection, std::span<const CountedGram> keys,
                                          const SearchCandidates& also, bool first, SearchCandidates& candidates,
                                          SearchCandidates* listed = nullptr);

}  // namespace ovla::core
