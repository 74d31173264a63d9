#pragma once
// The changes a run of messages makes to a table of the search index's form (message_search: per
// gram and block of ids, the ids of the block that hold it), gathered in memory and merged into
// the stored blocks at once; and the changes to the list of the words that have keys.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <set>
#include <vector>

#include "core/store/db/search_grams.hpp"
#include "core/store/request.hpp"
#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Per gram, the ids it gains (positive) and loses (negated), in the order of the ids taken
// (ascending, so that a block's changes are written together).
class IndexChanges {
 public:
  // `table`: one of the index's own tables of blocks.
  explicit IndexChanges(std::string_view table = "message_search") : table_(table) {}

  // Both sorted: what only `was` holds goes, what only `is` holds comes.
  void take(std::int64_t id, const std::vector<SearchGram>& was, const std::vector<SearchGram>& is);
  // How many rows of the table the changes touch: what writing them costs.
  std::uint64_t rows() const { return rows_; }
  // Of them, the rows of words' keys: spread over the whole table (their grams are hashes), each
  // writes a page of its own, where the rows of a run of messages' grams share pages.
  std::uint64_t key_rows() const { return key_rows_; }

  // Merges the changes into the stored blocks, gram by gram in the table's order; `moved` counts
  // what each gram's number of ids gained or lost (only what the blocks change: an id set or
  // cleared twice is counted once).
  StoreResult<void> write(platform::sqlite::Connection& connection,
                          std::unordered_map<SearchGram, std::int64_t>& moved);

 private:
  void note(SearchGram gram, std::int64_t id);

  std::string table_;
  std::unordered_map<SearchGram, std::vector<std::int64_t>> ids_;
  std::uint64_t rows_ = 0;
  std::uint64_t key_rows_ = 0;
};

// Moves the messages' counts of the grams (message_search_counts); a count that reaches nothing
// goes.
StoreResult<void> search_counts_write(platform::sqlite::Connection& connection,
                                      const std::unordered_map<SearchGram, std::int64_t>& moved);

// The words that messages gained and lost. Written after the counts: a word gained is listed, a
// word lost leaves the list once no message holds its key.
class SearchWordChanges {
 public:
  // Both sorted.
  void take(const std::vector<std::string>& was, const std::vector<std::string>& is);
  // How many words the changes list or look up: each about a row of the index to write.
  std::uint64_t rows() const { return gained_.size() + lost_.size(); }
  StoreResult<void> write(platform::sqlite::Connection& connection);

 private:
  std::set<std::string> gained_;
  std::set<std::string> lost_;
};

}  // namespace ovla::core
