#pragma once
// The pieces of text the search index keeps (grams), and how it stores the messages that hold
// one. A gram is a run of one, two or three bytes of a text in the search folding (ASCII letters
// lower-cased), none of them ASCII white space: a word is held by a text only if every gram of it
// is. A word of three bytes or more is looked up by its trigrams, a shorter one by its one gram
// (the pair, or the byte).
//
// The messages that hold a gram are kept by blocks of 4096 ids: a block's ids as a list of their
// offsets in it (two bytes each) while they are fewer than 256, else as a bitmap of its 4096 ids.

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.hpp"

namespace ovla::core {

// Three bytes, the first highest, tagged by their number in the bits above them (a byte and a
// pair can never be taken for a trigram that starts with zero bytes).
using SearchGram = std::uint32_t;

// The grams of a text, sorted, each once: its bytes, pairs and trigrams.
void search_text_grams(std::string_view text, std::vector<SearchGram>& out);
// The grams a word is looked up by, sorted, each once: its trigrams, or its one pair or byte.
std::vector<SearchGram> search_word_grams(std::string_view word);

namespace search_blocks {

constexpr int shift = 12;  // 4096 ids a block
constexpr std::int64_t size = std::int64_t{1} << shift;
using Ids = std::array<std::uint64_t, size / 64>;

inline std::int64_t of(std::int64_t id) { return id >> shift; }
inline unsigned offset_of(std::int64_t id) { return static_cast<unsigned>(id & (size - 1)); }

std::uint64_t count(const Ids& ids);
inline void set(Ids& ids, unsigned offset) { ids[offset / 64] |= std::uint64_t{1} << (offset % 64); }
inline void clear(Ids& ids, unsigned offset) { ids[offset / 64] &= ~(std::uint64_t{1} << (offset % 64)); }

// Calls `f` with the offset of each id of the block, ascending.
template <class F>
void each(const Ids& ids, F f) {
  for (unsigned word = 0; word < ids.size(); ++word) {
    for (std::uint64_t bits = ids[word]; bits != 0; bits &= bits - 1) f(word * 64 + std::countr_zero(bits));
  }
}

// A block's ids as stored. A value of neither form (never written so) stands for every id of the
// block: the texts of the candidates are checked anyway.
Ids decode(std::span<const std::uint8_t> stored);
platform::sqlite::Blob encode(const Ids& ids);

}  // namespace search_blocks
}  // namespace ovla::core
