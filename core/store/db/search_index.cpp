#include "core/store/db/search_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_map>

#include "core/store/db/sql.hpp"

namespace ovla::core {

using platform::sqlite::Connection;

namespace {

using Trigram = std::uint32_t;  // three bytes, the first highest
using BlockIds = std::array<std::uint64_t, 64>;

constexpr std::int64_t block_size = std::int64_t{1} << SearchCandidates::block_shift;
// A block's ids are stored as a bitmap of its 4096 ids, or, for fewer than 256 of them, as a list
// of their offsets in the block, two bytes each (less than the bitmap's 512).
constexpr std::size_t bitmap_bytes = 512;
constexpr std::uint64_t listed_ids = 256;

std::int64_t block_of(std::int64_t id) { return id >> SearchCandidates::block_shift; }
unsigned offset_of(std::int64_t id) { return static_cast<unsigned>(id & (block_size - 1)); }

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// A byte in the search folding.
unsigned char fold_byte(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// Appends the trigrams of `text` in the search folding (ASCII letters lower-cased). Those that
// span ASCII white space are left out: a search word never holds any (queries are split there).
void append_trigrams(std::string_view text, std::vector<Trigram>& out) {
  Trigram window = 0;
  int run = 0;  // bytes since the last white space
  for (char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (ascii_space(c)) {
      run = 0;
      continue;
    }
    window = ((window << 8) | fold_byte(c)) & 0xFFFFFF;
    if (++run >= 3) out.push_back(window);
  }
}

void sort_unique(std::vector<Trigram>& trigrams) {
  std::ranges::sort(trigrams);
  trigrams.erase(std::ranges::unique(trigrams).begin(), trigrams.end());
}

std::uint64_t id_count(const BlockIds& ids) {
  std::uint64_t count = 0;
  for (std::uint64_t word : ids) count += static_cast<std::uint64_t>(std::popcount(word));
  return count;
}

void set_id(BlockIds& ids, unsigned offset) { ids[offset / 64] |= std::uint64_t{1} << (offset % 64); }

// Calls `f` with the offset of each id of the block, ascending.
template <class F>
void each_id(const BlockIds& ids, F f) {
  for (unsigned word = 0; word < ids.size(); ++word) {
    for (std::uint64_t bits = ids[word]; bits != 0; bits &= bits - 1) f(word * 64 + std::countr_zero(bits));
  }
}

// A block's ids as stored. A value of neither form (never written so) stands for every id of the
// block: the texts of the candidates are checked anyway.
BlockIds decode_block(std::span<const std::uint8_t> stored) {
  BlockIds ids{};
  if (stored.size() == bitmap_bytes) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(ids.data(), stored.data(), bitmap_bytes);
    } else {
      for (std::size_t byte = 0; byte < bitmap_bytes; ++byte)
        ids[byte / 8] |= std::uint64_t{stored[byte]} << (8 * (byte % 8));
    }
  } else if (stored.size() % 2 == 0 && stored.size() < 2 * listed_ids) {
    for (std::size_t at = 0; at < stored.size(); at += 2)
      set_id(ids, (stored[at] | (stored[at + 1] << 8)) % block_size);
  } else {
    ids.fill(~std::uint64_t{0});
  }
  return ids;
}

platform::sqlite::Blob encode_block(const BlockIds& ids) {
  platform::sqlite::Blob stored;
  if (id_count(ids) >= listed_ids) {
    stored.reserve(bitmap_bytes);
    for (std::uint64_t word : ids) {
      for (int byte = 0; byte < 8; ++byte) stored.push_back(static_cast<std::uint8_t>(word >> (8 * byte)));
    }
    return stored;
  }
  each_id(ids, [&](unsigned offset) {
    stored.push_back(static_cast<std::uint8_t>(offset));
    stored.push_back(static_cast<std::uint8_t>(offset >> 8));
  });
  return stored;
}

// The ids of one block that the catch-up adds to the index, by trigram; then written at once.
class BlockAdditions {
 public:
  explicit BlockAdditions(std::int64_t block) : block_(block) {}
  std::int64_t block() const { return block_; }

  void add(std::int64_t id, const std::vector<Trigram>& trigrams) {
    for (Trigram trigram : trigrams) ids_[trigram].push_back(static_cast<std::uint16_t>(offset_of(id)));
  }

  // Merges the additions into the stored blocks; `added` counts the ids new to each trigram.
  StoreResult<void> write(Connection& connection, std::unordered_map<Trigram, std::int64_t>& added) const {
    auto read = prepare(connection, "SELECT ids FROM message_search WHERE trigram = ?1 AND block = ?2");
    if (!read) return std::unexpected(read.error());
    auto write = prepare(connection, "INSERT OR REPLACE INTO message_search (trigram, block, ids) VALUES (?1, ?2, ?3)");
    if (!write) return std::unexpected(write.error());
    for (const auto& [trigram, offsets] : ids_) {
      (*read)->bind(1, std::int64_t{trigram}).bind(2, block_);
      auto row = (*read)->step();
      if (!row) return std::unexpected(sql_error(row.error()));
      BlockIds ids{};
      if (*row) ids = decode_block((*read)->read_blob(0).value_or(platform::sqlite::Blob{}));
      (*read)->reset();
      const std::uint64_t before = id_count(ids);
      for (std::uint16_t offset : offsets) set_id(ids, offset);
      const std::uint64_t now = id_count(ids);
      if (now == before) continue;
      added[trigram] += static_cast<std::int64_t>(now - before);
      (*write)->bind(1, std::int64_t{trigram}).bind(2, block_).bind(3, encode_block(ids));
      OVLA_STORE_SQL((*write)->run());
      (*write)->reset();
    }
    return {};
  }

 private:
  std::int64_t block_;
  std::unordered_map<Trigram, std::vector<std::uint16_t>> ids_;
};

}  // namespace

std::string SearchCandidates::json_ids() const {
  std::string json = "[";
  for (const auto& [block, ids] : blocks) {
    each_id(ids, [&](unsigned offset) {
      if (json.size() > 1) json += ',';
      json += std::to_string(block * block_size + offset);
    });
  }
  json += ']';
  return json;
}

namespace {
constexpr std::size_t blob_entry_bytes = 8 + bitmap_bytes;

std::uint64_t load_le64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int byte = 7; byte >= 0; --byte) value = (value << 8) | at[byte];
  return value;
}
}  // namespace

platform::sqlite::Blob SearchCandidates::blob() const {
  platform::sqlite::Blob out;
  out.reserve(blocks.size() * blob_entry_bytes);
  auto put = [&](std::uint64_t value) {
    for (int byte = 0; byte < 8; ++byte) out.push_back(static_cast<std::uint8_t>(value >> (8 * byte)));
  };
  for (const auto& [block, ids] : blocks) {
    put(static_cast<std::uint64_t>(block));
    for (std::uint64_t word : ids) put(word);
  }
  return out;
}

bool SearchCandidates::blob_holds(std::span<const std::uint8_t> blob, std::int64_t id) {
  const std::int64_t block = block_of(id);
  std::size_t low = 0;
  std::size_t high = blob.size() / blob_entry_bytes;
  while (low < high) {
    const std::size_t middle = low + (high - low) / 2;
    const auto* entry = blob.data() + middle * blob_entry_bytes;
    const auto at = static_cast<std::int64_t>(load_le64(entry));
    if (at == block) {
      const unsigned offset = offset_of(id);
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

StoreResult<void> search_index_catch_up(Connection& connection) {
  auto any = prepare(connection, "SELECT 1 FROM message_search_pending LIMIT 1");
  if (!any) return std::unexpected(any.error());
  auto pending = (*any)->step();
  if (!pending) return std::unexpected(sql_error(pending.error()));
  (*any)->reset();
  if (!*pending) return {};

  auto scope = WriteScope::begin(connection);
  if (!scope) return std::unexpected(scope.error());
  // The noted messages in id order, so that each block's additions are written once; a message
  // that is gone adds nothing.
  auto noted = prepare(connection,
                       "SELECT m.id, m.body, (SELECT group_concat(a.transcript, char(10)) FROM attachments a"
                       " WHERE a.message_id = m.id AND a.transcript IS NOT NULL)"
                       " FROM message_search_pending p JOIN messages m ON m.id = p.message_id ORDER BY p.message_id");
  if (!noted) return std::unexpected(noted.error());
  std::unordered_map<Trigram, std::int64_t> added;
  std::optional<BlockAdditions> block;
  std::vector<Trigram> trigrams;
  while (true) {
    auto row = (*noted)->step();
    if (!row) return std::unexpected(sql_error(row.error()));
    const std::int64_t id = *row ? (*noted)->read_int(0).value_or(0) : 0;
    if (block && (!*row || block_of(id) != block->block())) {
      if (auto written = block->write(connection, added); !written) return written;
      block.reset();
    }
    if (!*row) break;
    if (!block) block.emplace(block_of(id));
    trigrams.clear();
    append_trigrams((*noted)->read_text_view(1).value_or(""), trigrams);
    append_trigrams((*noted)->read_text_view(2).value_or(""), trigrams);
    sort_unique(trigrams);
    block->add(id, trigrams);
  }

  auto count = prepare(connection,
                       "INSERT INTO message_search_counts (trigram, messages) VALUES (?1, ?2)"
                       " ON CONFLICT (trigram) DO UPDATE SET messages = messages + excluded.messages");
  if (!count) return std::unexpected(count.error());
  for (const auto& [trigram, messages] : added) {
    (*count)->bind(1, std::int64_t{trigram}).bind(2, messages);
    OVLA_STORE_SQL((*count)->run());
    (*count)->reset();
  }
  auto done = prepare(connection, "DELETE FROM message_search_pending");
  if (!done) return std::unexpected(done.error());
  OVLA_STORE_SQL((*done)->run());
  return scope->commit();
}

namespace {

// A trigram of a search word with the number of messages the index holds for it.
struct CountedTrigram {
  Trigram trigram = 0;
  std::int64_t messages = 0;
};

// The words' distinct trigrams, each word's rarest first; words without one left out.
StoreResult<std::vector<std::vector<CountedTrigram>>> counted_trigrams(Connection& connection,
                                                                       const std::vector<const std::string*>& words) {
  auto stmt = prepare(connection, "SELECT messages FROM message_search_counts WHERE trigram = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  std::unordered_map<Trigram, std::int64_t> known;
  std::vector<std::vector<CountedTrigram>> counted;
  std::vector<Trigram> trigrams;
  for (const std::string* word : words) {
    trigrams.clear();
    append_trigrams(*word, trigrams);
    sort_unique(trigrams);
    if (trigrams.empty()) continue;
    auto& of_word = counted.emplace_back();
    for (Trigram trigram : trigrams) {
      auto [at, fresh] = known.try_emplace(trigram, 0);
      if (fresh) {
        (*stmt)->bind(1, std::int64_t{trigram});
        auto row = (*stmt)->step();
        if (!row) return std::unexpected(sql_error(row.error()));
        if (*row) at->second = (*stmt)->read_int(0).value_or(0);
        (*stmt)->reset();
      }
      of_word.push_back({trigram, at->second});
    }
    std::ranges::sort(of_word, {}, &CountedTrigram::messages);
  }
  return counted;
}

// Narrows the candidates down to the messages that also hold `trigram`: the first trigram gives
// them all its messages, each later one keeps those among them.
StoreResult<void> intersect(Connection& connection, Trigram trigram, bool first, SearchCandidates& candidates) {
  auto stmt = first ? prepare(connection, "SELECT block, ids FROM message_search WHERE trigram = ?1 ORDER BY block")
                    : prepare(connection,
                              "SELECT block, ids FROM message_search WHERE trigram = ?1 AND block BETWEEN ?2 AND ?3"
                              " ORDER BY block");
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind(1, std::int64_t{trigram});
  if (!first) {
    if (candidates.blocks.empty()) return {};
    (*stmt)->bind(2, candidates.blocks.front().block).bind(3, candidates.blocks.back().block);
  }
  std::vector<SearchCandidates::Block> kept;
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
      if (next->block != block) continue;
    }
    BlockIds ids = decode_block((*stmt)->read_blob(1).value_or(platform::sqlite::Blob{}));
    if (!first) {
      for (std::size_t word = 0; word < ids.size(); ++word) ids[word] &= next->ids[word];
    }
    if (const std::uint64_t in_block = id_count(ids); in_block > 0) {
      kept.push_back({block, ids});
      count += in_block;
    }
  }
  (*stmt)->reset();
  candidates.blocks = std::move(kept);
  candidates.count = count;
  return {};
}

// Whether asking for a trigram that `messages` of `narrowing.messages` hold is worth it: the
// candidates it can be expected to leave out (were the words independent) outnumber the blocks
// it reads.
bool worth_asking(const SearchCandidates& candidates, std::int64_t messages, const SearchNarrowing& narrowing) {
  const double total = static_cast<double>(std::max<std::int64_t>(narrowing.messages, 1));
  const double kept = std::clamp(static_cast<double>(messages) / total, 0.0, 1.0);
  return static_cast<double>(candidates.count) * (1.0 - kept) > static_cast<double>(candidates.blocks.size());
}

}  // namespace

StoreResult<std::optional<SearchCandidates>> search_index_candidates(Connection& connection,
                                                                     const std::vector<const std::string*>& words,
                                                                     const SearchNarrowing& narrowing) {
  if (narrowing.trigrams == 0) return std::nullopt;
  auto counted = counted_trigrams(connection, words);
  if (!counted) return std::unexpected(counted.error());
  if (counted->empty()) return std::nullopt;
  SearchCandidates candidates;
  // A trigram no message holds: no message holds the word.
  for (const auto& of_word : *counted) {
    if (of_word.front().messages == 0) return candidates;
  }
  std::ranges::sort(*counted, {}, [](const auto& of_word) { return of_word.front().messages; });

  std::vector<Trigram> asked;
  auto asked_already = [&](const CountedTrigram& t) { return std::ranges::find(asked, t.trigram) != asked.end(); };
  auto may_ask = [&](const CountedTrigram& t) {
    return asked.size() < narrowing.trigrams && (asked.empty() || worth_asking(candidates, t.messages, narrowing));
  };
  auto ask = [&](const CountedTrigram& t) -> StoreResult<void> {
    asked.push_back(t.trigram);
    return intersect(connection, t.trigram, asked.size() == 1, candidates);
  };
  // Each word's rarest trigram, the rarest words first.
  for (const auto& of_word : *counted) {
    if (asked_already(of_word.front())) continue;
    if (!may_ask(of_word.front())) break;
    if (auto done = ask(of_word.front()); !done) return std::unexpected(done.error());
    if (candidates.count == 0) return candidates;
  }
  // Then the words' other trigrams, the rarest first, while more candidates remain than enough
  // and each leaves out a tenth of them at least: the trigrams of a word mostly go together (the
  // messages that hold "alp" hold "lph"), and once one leaves out less, the more common ones that
  // follow can be expected to do no better.
  std::vector<CountedTrigram> others;
  for (const auto& of_word : *counted) others.insert(others.end(), of_word.begin() + 1, of_word.end());
  std::ranges::stable_sort(others, {}, &CountedTrigram::messages);
  for (const auto& t : others) {
    if (candidates.count <= narrowing.enough) break;
    if (asked_already(t)) continue;
    if (!may_ask(t)) break;
    const std::uint64_t before = candidates.count;
    if (auto done = ask(t); !done) return std::unexpected(done.error());
    if (candidates.count > before - before / 10) break;
  }
  return candidates;
}

}  // namespace ovla::core
