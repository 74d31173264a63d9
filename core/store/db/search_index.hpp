#pragma once
// The search index: for each trigram (three bytes in a row, none of them ASCII white space) of the
// messages' texts in the search folding, which messages hold it. A message whose texts hold a
// word holds every trigram of it, so the messages that hold all the trigrams of a search's words
// are a superset of its hits: the candidates, whose texts are then checked. The index only grows:
// a message whose texts change keeps the trigrams of its old texts, which costs a check, never a
// hit.
//
// message_search holds, per trigram and block of 4096 message ids, the ids of the block that
// hold it; message_search_counts, per trigram, how many ids the index holds for it, which orders
// a search's words from the rarest. Writes note the messages they add or change
// (message_search_pending); the index catches up on them before a search.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/store/request.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// The messages the index leaves for a search; none can be a hit outside them.
struct SearchCandidates {
  static constexpr int block_shift = 12;  // 4096 ids a block
  // The candidates among the ids of one block (block << block_shift, and the 4095 after it),
  // one bit each.
  struct Block {
    std::int64_t block = 0;
    std::array<std::uint64_t, 64> ids{};
  };
  std::vector<Block> blocks;  // ascending, none empty
  std::uint64_t count = 0;

  // The ids, ascending, as a JSON array ("[3,17]"): one value for the statement that reads them.
  std::string json_ids() const;
  // The candidates as one value for search_candidate(candidates, id) (search_fold.hpp): each
  // block's number (8 bytes) and its 4096 bits (512 bytes), ascending, little-endian.
  platform::sqlite::Blob blob() const;
  // Whether `blob` (as blob() writes it) holds the id.
  static bool blob_holds(std::span<const std::uint8_t> blob, std::int64_t id);
};

// How far the index narrows a search down.
struct SearchNarrowing {
  // The most trigrams asked for.
  std::uint32_t trigrams = 0;
  // Candidates few enough to be read one by one: beyond each word's rarest trigram, the others
  // are asked for only while more remain.
  std::uint64_t enough = 0;
  // The largest message id, which bounds how many messages a trigram can leave out.
  std::int64_t messages = 0;
};

// Brings the index up to date with the messages noted since it last was, in one transaction.
StoreResult<void> search_index_catch_up(platform::sqlite::Connection& connection);

// The candidates of a search for `words` (distinct, as the query lower-cased them): the messages
// that hold each word's rarest trigram, the rarest words first, then the words' other trigrams
// while more than `enough` remain; a trigram is asked for only while it can be expected to leave
// out more messages than it costs to read. No candidates at all when a word's trigram is held
// by no message. std::nullopt when no word has a trigram (every word shorter than three bytes).
StoreResult<std::optional<SearchCandidates>> search_index_candidates(platform::sqlite::Connection& connection,
                                                                     const std::vector<const std::string*>& words,
                                                                     const SearchNarrowing& narrowing);

}  // namespace ovla::core
