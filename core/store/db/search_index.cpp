/*
 * Holds sets of message ids as ascending blocks of bits, and fills or narrows them from the
 * index's tables. A search can get its grams' counts, start from one gram's messages with `first`
 * set, and narrow them by further grams; the noted messages come as a set of the same kind, to be
 * merged in. The set operations and the narrowing walk two block lists side by side, so they
 * depend on both being ascending, which the ORDER BY of the statements provides. Whoever changes
 * the blocks must also keep `count` equal to the bits set.
 */
#include "core/store/db/search_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "core/store/db/sql.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

namespace {

// One entry of the blob is 520 bytes: 8 for the block's number and 512 for its bits.
constexpr std::size_t blob_entry_bytes = 8 + search_blocks::size / 8;

// Built byte by byte from the highest down, so it works at an unaligned address and on a machine
// of either byte order.
std::uint64_t load_le64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int byte = 7; byte >= 0; --byte) value = (value << 8) | at[byte];
  return value;
}

}  // namespace

// From 4000 to 4200, block 0 gets the 96 ids from 4000 to 4095 and block 1 the 105 from 4096 to
// 4200, 201 in all. A negative `low` is raised to 0.
SearchCandidates SearchCandidates::span(std::int64_t low, std::int64_t high) {
  SearchCandidates span;
  low = std::max<std::int64_t>(low, 0);
  if (high < low) return span;
  for (std::int64_t block = search_blocks::of(low); block <= search_blocks::of(high); ++block) {
    auto& ids = span.blocks.emplace_back(Block{block, {}}).ids;
    const std::int64_t first = std::max(low, block * search_blocks::size);
    const std::int64_t last = std::min(high, (block + 1) * search_blocks::size - 1);
    // Only the first and the last block can be partly covered, so however long the span, the loop
    // that sets single bits runs for two blocks at most.
    if (last - first + 1 == search_blocks::size) {
      ids.fill(~std::uint64_t{0});
    } else {
      for (std::int64_t id = first; id <= last; ++id) search_blocks::set(ids, search_blocks::offset_of(id));
    }
  }
  span.count = static_cast<std::uint64_t>(high - low + 1);
  return span;
}

// Both lists are walked once, in step. A block found in only one of them is dropped without a look
// at its bits.
void SearchCandidates::intersect(const SearchCandidates& other) {
  std::vector<Block> kept;
  auto theirs = other.blocks.begin();
  count = 0;
  for (auto& mine : blocks) {
    while (theirs != other.blocks.end() && theirs->block < mine.block) ++theirs;
    // The other list has run out, so none of the remaining blocks can have a partner.
    if (theirs == other.blocks.end()) break;
    if (theirs->block != mine.block) continue;
    for (std::size_t word = 0; word < mine.ids.size(); ++word) mine.ids[word] &= theirs->ids[word];
    // A block can be in both sets and still share no id. It is left out then, to keep the rule
    // that no block is empty.
    if (const std::uint64_t in_block = search_blocks::count(mine.ids); in_block > 0) {
      kept.push_back(mine);
      count += in_block;
    }
  }
  blocks = std::move(kept);
}

void SearchCandidates::merge(const SearchCandidates& other) {
  std::vector<Block> merged;
  merged.reserve(blocks.size() + other.blocks.size());
  auto mine = blocks.begin();
  auto theirs = other.blocks.begin();
  while (mine != blocks.end() || theirs != other.blocks.end()) {
    // The smaller block number goes first, and a list that has run out lets the other one through,
    // so the result stays ascending.
    if (theirs == other.blocks.end() || (mine != blocks.end() && mine->block < theirs->block)) {
      merged.push_back(*mine++);
    } else if (mine == blocks.end() || theirs->block < mine->block) {
      merged.push_back(*theirs++);
    } else {
      // Both sets have this block: it is written once with the bits of both, and both iterators
      // move on. Moving only one would add the block a second time.
      Block both = *mine++;
      for (std::size_t word = 0; word < both.ids.size(); ++word) both.ids[word] |= theirs->ids[word];
      ++theirs;
      merged.push_back(both);
    }
  }
  blocks = std::move(merged);
  // Counted anew from the bits, since an id in both sets would be counted twice by adding the two
  // counts: {3,17} and {17,20} make three ids, not four.
  count = 0;
  for (const auto& block : blocks) count += search_blocks::count(block.ids);
}

std::string SearchCandidates::json_ids() const {
  std::string json = "[";
  for (const auto& [block, ids] : blocks) {
    search_blocks::each(ids, [&](unsigned offset) {
      // Anything longer than the opening bracket means an id is already there, so a comma is due.
      // With no candidates the result is "[]".
      if (json.size() > 1) json += ',';
      // The offset is turned back into an id: offset 5 in block 1 is 4101.
      json += std::to_string(block * search_blocks::size + offset);
    });
  }
  json += ']';
  return json;
}

platform::sqlite::Blob SearchCandidates::blob() const {
  // The size is fixed up front and `at` moves through it without a check, so the loop must write
  // exactly blob_entry_bytes for each block.
  platform::sqlite::Blob out(blocks.size() * blob_entry_bytes);
  std::uint8_t* at = out.data();
  auto put = [&](std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) *at++ = static_cast<std::uint8_t>(value >> (8 * byte));
  };
  for (const auto& [block, ids] : blocks) {
    put(static_cast<std::uint64_t>(block));
    // Here the bits in memory already have the stored byte order and are copied whole; otherwise
    // each word is written out low byte first.
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at, ids.data(), sizeof ids);
      at += sizeof ids;
    } else {
      for (std::uint64_t word : ids) put(word);
    }
  }
  return out;
}

namespace {

// The id of the `n`th of a block's ids from its highest down (1 the highest), when it holds as
// many.
std::int64_t nth_from_top_of_block(std::int64_t block, const search_blocks::Ids& ids, std::uint64_t n) {
  // `n` must be at least 1 and no more than the block's ids; both callers see to that, and the
  // return after the loops serves only to end the function. With ids 3, 17 and 200 in block 0 and
  // `n` 2, word 3 gives 200 and leaves 1, then word 0 gives 17.
  for (std::size_t word = ids.size(); word-- > 0;) {
    for (std::uint64_t bits = ids[word]; bits != 0;) {
      // The loop runs only while a bit is set, so countl_zero is at most 63 and `top` lies between
      // 0 and 63.
      const int top = 63 - std::countl_zero(bits);
      if (--n == 0) return block * search_blocks::size + static_cast<std::int64_t>(word * 64) + top;
      bits &= ~(std::uint64_t{1} << top);
    }
  }
  return block * search_blocks::size;
}

}  // namespace

std::vector<std::int64_t> SearchCandidates::top(std::uint64_t n) const {
  std::vector<std::int64_t> ids;
  // Each of the three loops checks the size, so the walk stops in the middle of a word once `n`
  // ids are found; an `n` of 0 gives an empty list.
  for (auto block = blocks.rbegin(); block != blocks.rend() && ids.size() < n; ++block) {
    for (std::size_t word = block->ids.size(); word-- > 0 && ids.size() < n;) {
      for (std::uint64_t bits = block->ids[word]; bits != 0 && ids.size() < n;) {
        const int high = 63 - std::countl_zero(bits);
        ids.push_back(block->block * search_blocks::size + static_cast<std::int64_t>(word * 64) + high);
        bits &= ~(std::uint64_t{1} << high);
      }
    }
  }
  return ids;
}

std::optional<std::int64_t> SearchCandidates::nth_from_top(std::uint64_t n) const {
  // Zero is read as 1, the highest id. It would otherwise match the first block at once and wrap
  // around when counted down.
  if (n == 0) n = 1;
  for (auto block = blocks.rbegin(); block != blocks.rend(); ++block) {
    const std::uint64_t in_block = search_blocks::count(block->ids);
    if (in_block >= n) return nth_from_top_of_block(block->block, block->ids, n);
    // The whole block is passed over by its count. If the newest block holds 4 ids and the 10th is
    // wanted, the 6th of the blocks below is sought.
    n -= in_block;
  }
  return std::nullopt;
}

// A binary search over entries of fixed size, which works only because blob() writes the blocks
// ascending. The bits are read in place, so a lookup does not unpack the blob.
bool SearchCandidates::blob_holds(std::span<const std::uint8_t> blob, std::int64_t id) {
  const std::int64_t block = search_blocks::of(id);
  std::size_t low = 0;
  std::size_t high = blob.size() / blob_entry_bytes;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const auto* entry = blob.data() + middle * blob_entry_bytes;
    const auto at = static_cast<std::int64_t>(load_le64(entry));
    if (at == block) {
      const unsigned offset = search_blocks::offset_of(id);
      // Id 4101 is offset 5 of block 1: the first word after the block's number, bit 5.
      return (load_le64(entry + 8 + 8 * (offset / 64)) >> (offset % 64)) & 1;
    }
    if (at < block) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return false;
}

StoreResult<bool> search_index_work_waits(Connection& connection) {
  // The noted messages, the removed ones and those among the noted ones that are gone (noted
  // before removed messages had a list of their own), whose ids the index should not keep; or
  // messages whose words the index lacks (search_words.hpp).
  auto stmt = prepare(connection,
                      "SELECT EXISTS (SELECT 1 FROM message_search_pending)"
                      " OR EXISTS (SELECT 1 FROM message_search_removed)"
                      " OR EXISTS (SELECT 1 FROM message_search_words_unbuilt)");
  // EXISTS ends at the first row found, so the answer costs little however many messages wait.
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  const bool waits = *row && (*stmt)->read_int(0).value_or(0) != 0;
  (*stmt)->reset();
  return waits;
}

// Counting one past `at_most` lets the caller tell "just as many" from "more": with 20000 allowed
// and 50000 noted the result is 20001, and the rest is not read. The limit is capped before the 1
// is added, so that it still fits SQLite's signed 64-bit integer.
StoreResult<std::uint64_t> search_index_noted(Connection& connection, std::uint64_t at_most) {
  auto stmt = prepare(connection, "SELECT count(*) FROM (SELECT 1 FROM message_search_pending LIMIT ?1)");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(
      1, static_cast<std::int64_t>(std::min<std::uint64_t>(at_most, std::numeric_limits<std::int64_t>::max() - 1) + 1));
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  const auto count = static_cast<std::uint64_t>(*row ? (*stmt)->read_int(0).value_or(0) : 0);
  (*stmt)->reset();
  return count;
}

namespace {

// Every id from the lowest noted to the highest.
StoreResult<SearchCandidates> noted_span(Connection& connection) {
  // Two subqueries: SQLite finds a min() or a max() at the end of the table only when it is alone.
  auto stmt = prepare(connection,
                      "SELECT (SELECT min(message_id) FROM message_search_pending),"
                      " (SELECT max(message_id) FROM message_search_pending)");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  SearchCandidates span;
  // min() over an empty table gives one row holding NULL, not no row. The span then stays empty,
  // where reading the NULL as 0 would make id 0 a candidate.
  if (*row && !(*stmt)->is_null(0))
    span = SearchCandidates::span((*stmt)->read_int(0).value_or(0), (*stmt)->read_int(1).value_or(0));
  (*stmt)->reset();
  return span;
}

}  // namespace

StoreResult<SearchCandidates> search_index_noted_candidates(Connection& connection, std::uint64_t listed) {
  auto noted = search_index_noted(connection, listed);
  if (!noted) return std::unexpected(noted.error());
  // The span may take in ids that are not noted. That only adds candidates, whereas leaving out a
  // noted id could lose a hit.
  if (*noted > listed) return noted_span(connection);
  auto stmt = prepare(connection, "SELECT message_id FROM message_search_pending ORDER BY message_id");
  if (!stmt) return std::unexpected(stmt.error());
  SearchCandidates ids;
  while (true) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    const std::int64_t id = (*stmt)->read_int(0).value_or(0);
    // The ids come in ascending order, so those of one block follow each other and comparing with
    // the last block is enough.
    if (ids.blocks.empty() || ids.blocks.back().block != search_blocks::of(id))
      ids.blocks.push_back({search_blocks::of(id), {}});
    search_blocks::set(ids.blocks.back().ids, search_blocks::offset_of(id));
    ++ids.count;
  }
  (*stmt)->reset();
  return ids;
}

StoreResult<std::vector<std::vector<CountedGram>>> search_index_counts(Connection& connection,
                                                                       const std::vector<const std::string*>& words) {
  auto stmt = prepare(connection, "SELECT messages FROM message_search_counts WHERE gram = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  // Words often share grams. Each different gram is read from the table once, and its count is
  // reused from here.
  std::unordered_map<SearchGram, std::int64_t> known;
  std::vector<std::vector<CountedGram>> counted;
  for (const std::string* word : words) {
    auto& of_word = counted.emplace_back();
    for (SearchGram gram : search_word_grams(*word)) {
      auto [at, fresh] = known.try_emplace(gram, 0);
      if (fresh) {
        (*stmt)->bind(1, std::int64_t{gram});
        auto row = (*stmt)->step();
        if (!row) return std::unexpected(sql_error(row.error()));
        // A gram without a row keeps the 0 it was entered with: the index holds no message for it.
        if (*row) at->second = (*stmt)->read_int(0).value_or(0);
        (*stmt)->reset();
      }
      of_word.push_back({gram, at->second});
    }
    // With the rarest gram first, a caller that narrows in this order starts from the smallest
    // set.
    std::ranges::sort(of_word, {}, &CountedGram::messages);
  }
  return counted;
}

StoreResult<std::int64_t> search_index_count(Connection& connection, SearchGram gram) {
  auto stmt = prepare(connection, "SELECT messages FROM message_search_counts WHERE gram = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, std::int64_t{gram});
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(sql_error(row.error()));
  // No row means that no message is held for the gram, which is a count of 0 and not an error.
  const std::int64_t messages = *row ? (*stmt)->read_int(0).value_or(0) : 0;
  (*stmt)->reset();
  return messages;
}

// The newest block is read first, and the loop ends in the block that holds the `n`th id, so a
// common gram needs only a few rows.
StoreResult<std::optional<std::int64_t>> search_index_reach(Connection& connection, SearchGram gram, std::uint64_t n) {
  auto stmt = prepare(connection, "SELECT block, ids FROM message_search WHERE gram = ?1 ORDER BY block DESC");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, std::int64_t{gram});
  if (n == 0) n = 1;
  std::optional<std::int64_t> reach;
  while (!reach) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    const std::int64_t block = (*stmt)->read_int(0).value_or(0);
    // decode fills an array of its own, so nothing points into the row any more when the next step
    // replaces it.
    const search_blocks::Ids ids =
        search_blocks::decode((*stmt)->read_blob_view(1).value_or(std::span<const std::uint8_t>()));
    const std::uint64_t in_block = search_blocks::count(ids);
    if (in_block >= n) {
      reach = nth_from_top_of_block(block, ids, n);
    } else {
      // The ids of this block are all higher than those still to come, so they count towards `n`.
      n -= in_block;
    }
  }
  (*stmt)->reset();
  return reach;
}

StoreResult<void> search_index_narrow(Connection& connection, SearchGram gram, bool first, SearchCandidates& candidates,
                                      std::string_view table) {
  // The table is one of the index's own, never outside input.
  const std::string read = "SELECT block, ids FROM " + std::string(table) + " WHERE gram = ?1";
  // When narrowing, only blocks between the first and the last candidate's can matter, and the
  // statement leaves the others unread.
  auto stmt = first ? prepare(connection, read + " ORDER BY block")
                    : prepare(connection, read + " AND block BETWEEN ?2 AND ?3 ORDER BY block");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, std::int64_t{gram});
  if (!first) {
    // This comes before the bind, as front() and back() need at least one block. No candidates
    // narrowed by any gram are still none.
    if (candidates.blocks.empty()) return {};
    (*stmt)->bind(2, candidates.blocks.front().block).bind(3, candidates.blocks.back().block);
  }
  std::vector<SearchCandidates::Block> kept;
  kept.reserve(first ? 64 : candidates.blocks.size());
  std::uint64_t count = 0;
  auto next = candidates.blocks.begin();
  while (true) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    if (!*row) break;
    const std::int64_t block = (*stmt)->read_int(0).value_or(0);
    if (!first) {
      while (next != candidates.blocks.end() && next->block < block) ++next;
      if (next == candidates.blocks.end()) break;
      // A block without candidates is passed over before its ids are decoded.
      if (next->block != block) continue;
    }
    search_blocks::Ids ids =
        search_blocks::decode((*stmt)->read_blob_view(1).value_or(std::span<const std::uint8_t>()));
    if (!first) {
      // `next` stands at the same block here, so the two arrays line up bit for bit.
      for (std::size_t word = 0; word < ids.size(); ++word) ids[word] &= next->ids[word];
    }
    if (const std::uint64_t in_block = search_blocks::count(ids); in_block > 0) {
      kept.push_back({block, ids});
      count += in_block;
    }
  }
  (*stmt)->reset();
  // The candidates are replaced only after the last row was read, so a failed step leaves them as
  // they were.
  candidates.blocks = std::move(kept);
  candidates.count = count;
  return {};
}

// Candidates {3,17,20}, one key held by {3,9}, another by {17}, and `also` {20,30} give {3,17,20}:
// 9 and 30 were no candidates before. With no keys and an empty `also`, nothing is left.
StoreResult<void> search_index_narrow_any(Connection& connection, std::span<const CountedGram> keys,
                                          const SearchCandidates& also, bool first, SearchCandidates& candidates,
                                          SearchCandidates* listed) {
  SearchCandidates any;
  for (const CountedGram& key : keys) {
    // Each key starts from the same candidates, and the results are merged. Narrowing one set by
    // key after key would keep only the messages that hold all of them.
    SearchCandidates holding = first ? SearchCandidates{} : candidates;
    if (auto narrowed = search_index_narrow(connection, key.gram, first, holding); !narrowed) return narrowed;
    if (listed && key.gram != search_long_words_key) listed->merge(holding);
    any.merge(holding);
  }
  if (!also.blocks.empty()) {
    SearchCandidates among = also;
    // `also` has not been narrowed yet, so without this step it would bring back messages ruled
    // out earlier. With `first` set there is nothing to hold it against.
    if (!first) among.intersect(candidates);
    any.merge(among);
  }
  // On a failure above, `candidates` is unchanged, but `listed` may already have gained the
  // messages of earlier keys.
  candidates = std::move(any);
  return {};
}

}  // namespace ovla::core
