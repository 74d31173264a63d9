#pragma once
// Extended grapheme clusters and word boundaries (Unicode UAX #29), as byte offsets into UTF-8.
//
// All offsets are byte offsets into the caller's text and lie on code point boundaries. Ill-formed
// UTF-8 is tolerated: each ill-formed sequence behaves like one U+FFFD character.

#include <cstddef>
#include <iterator>
#include <string_view>
#include <vector>

namespace platform::text {

// Every grapheme cluster boundary of `text`, ascending, from 0 to text.size() inclusive.
// An empty text yields {0}.
std::vector<std::size_t> grapheme_breaks(std::string_view text);

// The first grapheme boundary after `offset` (text.size() when `offset` is in the last cluster
// or at/after the end). For moving a cursor one grapheme forward.
std::size_t next_grapheme_break(std::string_view text, std::size_t offset);

// The last grapheme boundary before `offset` (0 when there is none). `offset` past the end counts
// as text.size(). For moving a cursor one grapheme back.
std::size_t previous_grapheme_break(std::string_view text, std::size_t offset);

// Whether `c`'s Grapheme_Cluster_Break property is Other, as for printable ASCII and most letters,
// symbols, box drawing and CJK (not for controls, combining marks, joiners, Hangul jamo, regional
// indicators or prepended marks): a cluster boundary always lies between two such code points.
bool cluster_break_other(char32_t c);

// Forward range over the grapheme clusters of a text, each a slice of it:
//   for (std::string_view g : Graphemes(text)) ...
// The range does not own the text; keep the text alive while iterating.
class Graphemes {
 public:
  explicit Graphemes(std::string_view text) : text_(text) {}

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    iterator() = default;
    std::string_view operator*() const { return text_.substr(begin_, end_ - begin_); }
    // Byte offset of the current cluster in the text.
    std::size_t offset() const { return begin_; }
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& other) const { return begin_ == other.begin_; }

   private:
    friend class Graphemes;
    iterator(std::string_view text, std::size_t begin);
    std::string_view text_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
  };

  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

// Every word boundary of `text` (UAX #29 word breaks), ascending, from 0 to text.size() inclusive.
std::vector<std::size_t> word_breaks(std::string_view text);

// One piece between two word boundaries.
struct WordSegment {
  std::size_t offset;     // byte offset in the text
  std::string_view text;  // the piece itself
  bool is_word;           // letters, digits, kana or ideographs; false for spaces and punctuation
};

// The text cut at its word boundaries; the pieces cover the whole text in order.
std::vector<WordSegment> word_segments(std::string_view text);

}  // namespace platform::text
