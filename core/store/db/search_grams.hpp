#pragma once
// The pieces of text the search index keeps (grams), and how it stores the messages that hold
// one. A gram is a run of one, two or three bytes of a text in the search folding (ASCII letters
// lower-cased), none of them ASCII white space: a word is held by a text only if every gram of it
// is. A word of three bytes or more is looked up by its trigrams, a shorter one by its one gram
// (the pair, or the byte), which decides it: a text holds a word of three bytes or fewer exactly
// when it holds its gram.
//
// A longer word is decided by the words of the texts (runs of bytes between white space) that hold
// it: each text's words of four bytes or more are kept too, each as a key (a hash of the word,
// in a range of its own among the grams), with the list of the words themselves
// (search_words.hpp).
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

// The shortest word of a text that has a key: a shorter one is decided by its gram.
constexpr std::size_t search_keyed_word_bytes = 4;
// The longest word that has a key of its own. Longer ones (links, codes), often each in one
// message only, would list as many words as messages, each with all its trigrams: they share one
// key (search_long_words_key), whose messages may hold any word.
constexpr std::size_t search_listed_word_bytes = 32;
// The words of a text in the search folding that have a key, appended to `out` (unsorted), the
// long ones among them.
void search_text_words(std::string_view text, std::vector<std::string>& out);
// A word's key: a hash of its bytes, above every gram. Two words may share one (a text holding
// the other is then a candidate too, whose texts are checked anyway).
SearchGram search_word_key(std::string_view word);
inline bool search_is_word_key(SearchGram gram) { return (gram & 0x8000'0000u) != 0; }
// The key of every word longer than search_listed_word_bytes.
constexpr SearchGram search_long_words_key = 0x8000'0000u;

// What the index takes in of a message's texts: their grams and their keyed words, and the
// words' keys among the grams.
struct SearchTerms {
  std::vector<SearchGram> grams;   // sorted, each once
  std::vector<std::string> words;  // sorted, each once; none longer than search_listed_word_bytes

  void clear();
  // The text's grams and words.
  void add(std::string_view text);
  // The text's words only (the keys of a message whose grams the index holds already).
  void add_words(std::string_view text);
  // Sorts what was added, each once, the words' keys among the grams.
  void finish();
};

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
