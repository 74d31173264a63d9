/*
 * Turns texts and search words into the 32-bit numbers the index is keyed by, and packs the
 * message ids of one block into a stored value and back. Texts go in through SearchTerms: add or
 * add_words may run for several texts, then finish must run once, as only it makes the words' keys
 * and puts both lists in order. Stored texts are folded here but search words are taken byte for
 * byte, so the two sides meet only if the words arrive lower-cased.
 */
#include "core/store/db/search_grams.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace ovla::core {
namespace {

// The range covers tab, line feed, vertical tab, form feed and carriage return. Bytes from 0x80 up
// never match, so a multi-byte UTF-8 character is not split into two words.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// A byte in the search folding.
unsigned char fold_byte(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

// "a" gives 0x01000061 and "ab" gives 0x02006162. The tag is at most 3, so bit 31 stays clear,
// which is what tells a gram from a word's key.
SearchGram gram(std::uint32_t bytes, std::uint32_t length) { return (length << 24) | bytes; }

void sort_unique(std::vector<SearchGram>& grams) {
  std::ranges::sort(grams);
  grams.erase(std::ranges::unique(grams).begin(), grams.end());
}

}  // namespace

// `out` is not emptied first: the grams join what it already holds and the whole is sorted again,
// so several texts can share one list.
void search_text_grams(std::string_view text, std::vector<SearchGram>& out) {
  std::uint32_t window = 0;
  int run = 0;  // bytes since the last white space
  for (char byte : text) {
    const auto c = static_cast<unsigned char>(byte);
    if (ascii_space(c)) {
      // The window keeps its old bytes. The checks on `run` below keep them out of the grams: in
      // "a bc" the b gives only its byte, and the c gives its byte and the pair "bc", never one
      // with the a.
      run = 0;
      continue;
    }
    window = ((window << 8) | fold_byte(c)) & 0xFFFFFF;
    ++run;
    out.push_back(gram(window & 0xFF, 1));
    if (run >= 2) out.push_back(gram(window & 0xFFFF, 2));
    if (run >= 3) out.push_back(gram(window, 3));
  }
  sort_unique(out);
}

std::vector<SearchGram> search_word_grams(std::string_view word) {
  std::vector<SearchGram> grams;
  // An empty word gives no gram at all, so nothing can be looked up for it.
  if (word.size() < 3) {
    std::uint32_t bytes = 0;
    for (char c : word) bytes = (bytes << 8) | static_cast<unsigned char>(c);
    if (!word.empty()) grams.push_back(gram(bytes, static_cast<std::uint32_t>(word.size())));
    return grams;
  }
  // The word's own bytes (as the query lower-cased them) are looked up; only stored texts are
  // folded, and a word holds no white space.
  for (std::size_t at = 0; at + 3 <= word.size(); ++at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(word[i])); };
    grams.push_back(gram((byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2), 3));
  }
  // A word can repeat a trigram: "aaaa" yields "aaa" twice and keeps one.
  sort_unique(grams);
  return grams;
}

void search_text_words(std::string_view text, std::vector<std::string>& out) {
  std::size_t start = 0;
  // `at` goes one past the last byte, so that the end of the text closes the last word as white
  // space would.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && !ascii_space(static_cast<unsigned char>(text[at]))) continue;
    // In "a hello" the second word runs from 2 to 7, five bytes, and is kept. Two white spaces in
    // a row give a length of 0 and are dropped here too.
    if (at - start >= search_keyed_word_bytes) {
      std::string& word = out.emplace_back(text.substr(start, at - start));
      for (char& c : word) c = static_cast<char>(fold_byte(static_cast<unsigned char>(c)));
    }
    start = at + 1;
  }
}

SearchGram search_word_key(std::string_view word) {
  // FNV-1a: the keys spread over 31 bits, so that words rarely share one.
  std::uint32_t hash = 2166136261u;
  for (char c : word) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return 0x8000'0000u | (hash & 0x7FFF'FFFFu);
}

void SearchTerms::clear() {
  grams.clear();
  words.clear();
}

void SearchTerms::add(std::string_view text) {
  search_text_grams(text, grams);
  search_text_words(text, words);
}

void SearchTerms::add_words(std::string_view text) { search_text_words(text, words); }

void SearchTerms::finish() {
  const auto long_words =
      std::ranges::remove_if(words, [](const auto& w) { return w.size() > search_listed_word_bytes; });
  // Only whether the removed range is empty is read: remove_if leaves the elements in it with
  // unspecified values. However many long words there are, they add one key.
  if (!long_words.empty()) grams.push_back(search_long_words_key);
  words.erase(long_words.begin(), words.end());
  std::ranges::sort(words);
  words.erase(std::ranges::unique(words).begin(), words.end());
  // This must follow the removal of the long words, or each of them would get a key of its own.
  for (const auto& word : words) grams.push_back(search_word_key(word));
  sort_unique(grams);
}

namespace search_blocks {
namespace {
constexpr std::size_t bitmap_bytes = size / 8;
constexpr std::uint64_t listed_ids = 256;
}  // namespace

std::uint64_t count(const Ids& ids) {
  std::uint64_t n = 0;
  for (std::uint64_t word : ids) n += static_cast<std::uint64_t>(std::popcount(word));
  return n;
}

// The length alone tells the two forms apart. A list holds at most 255 offsets, 510 bytes, so it
// can never be taken for a bitmap of 512. An empty value is a list of no ids.
Ids decode(std::span<const std::uint8_t> stored) {
  Ids ids{};
  if (stored.size() == bitmap_bytes) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(ids.data(), stored.data(), bitmap_bytes);
    } else {
      for (std::size_t byte = 0; byte < bitmap_bytes; ++byte)
        ids[byte / 8] |= std::uint64_t{stored[byte]} << (8 * (byte % 8));
    }
  } else if (stored.size() % 2 == 0 && stored.size() < 2 * listed_ids) {
    // The remainder keeps an offset within the block whatever the two bytes hold, so `set` never
    // writes past the array.
    for (std::size_t at = 0; at < stored.size(); at += 2)
      set(ids, static_cast<unsigned>((stored[at] | (stored[at + 1] << 8)) % size));
  } else {
    ids.fill(~std::uint64_t{0});
  }
  return ids;
}

platform::sqlite::Blob encode(const Ids& ids) {
  platform::sqlite::Blob stored;
  if (count(ids) >= listed_ids) {
    stored.reserve(bitmap_bytes);
    for (std::uint64_t word : ids) {
      for (int byte = 0; byte < 8; ++byte) stored.push_back(static_cast<std::uint8_t>(word >> (8 * byte)));
    }
    return stored;
  }
  // The low byte goes first, as decode reads it: offset 300 is stored as 44 and 1, and comes back
  // as 44 + 256.
  each(ids, [&](unsigned offset) {
    stored.push_back(static_cast<std::uint8_t>(offset));
    stored.push_back(static_cast<std::uint8_t>(offset >> 8));
  });
  return stored;
}

}  // namespace search_blocks
}  // namespace ovla::core
