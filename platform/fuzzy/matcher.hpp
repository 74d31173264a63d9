#pragma once
// Matcher: scores labels against a parsed Pattern, for filtering lists as the user types.
//
// A fuzzy atom is aligned optimally: every character of the label earns a bonus by where it
// stands (after white space or one of "/,:;|", after other punctuation, at a camelCase or digit
// step), consecutive matches keep the bonus of the run they continue, and gaps cost a penalty
// that grows with their length. So "gc" ranks "git commit" above "magic". Labels too long for
// the optimal alignment fall back to a greedy one. Scores fit 16 bits per atom.
//
// Matched positions are indices of the label's grapheme clusters (as platform/text segments it),
// from 0, one per cluster whatever its length: the n-th cluster a view walks is position n, so it
// highlights the clusters at the matched positions and nothing else. A cluster matches by its first
// character. For an ASCII label without a CR, where each byte is a cluster, the positions are its
// byte offsets too, and such a label is matched byte by byte.
//
// A Matcher keeps its scratch memory from call to call: keep one for a whole filtering run (or as
// long as a list is filtered) rather than one per label. Not thread-safe; one per thread.
//
// A list filtered keystroke after keystroke prepares its labels once (Label): their characters as
// the matcher sees them, each character's bonus and the lower-cased, accent-folded form most
// queries compare, so each keystroke only compares. A prepared label matches exactly as its text
// does.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fuzzy/pattern.hpp"

namespace platform::fuzzy {

class Matcher;

// A label prepared for matching: costs about one match to make, and saves most of each later one.
class Label {
 public:
  Label() = default;
  explicit Label(std::string_view text) { assign(text); }
  // Prepares `text` in place of the current label, reusing this label's memory.
  void assign(std::string_view text);
  const std::string& text() const { return text_; }

 private:
  friend class Matcher;
  // Without `gather_bytes` every byte counts as present (present_ all ones): a label matched
  // once is not worth the gathering.
  void prepare(std::string_view text, bool gather_bytes);
  std::size_t size() const { return size_; }
  // The folded form, padded with zeros to whole blocks of 16 (short labels are read by blocks).
  const unsigned char* folded() const { return data(); }
  const std::uint8_t* bonuses() const { return data() + folded_size_; }
  const std::uint8_t* data() const { return on_heap_ ? heap_.data() : inline_.data(); }
  // Room for folded_size_ + size() bytes, in the label itself when they fit.
  std::uint8_t* make_room(std::size_t bytes);
  // True when the atom cannot match, as seen without comparing: it is longer than the label, or
  // it compares as the folded form does (ignoring case, and folding accents for a label not seen
  // as bytes) and one of its ASCII characters occurs nowhere in that form.
  bool refuses(const Atom& atom) const {
    if (atom.text.size() > size_) return true;
    if (!atom.ignore_case || !(bytes_ || atom.fold_accents)) return false;
    return (present_ & atom.ascii_set) != atom.ascii_set;
  }

  // What every match reads first, together.
  std::uint64_t present_ = 0;  // the folded form's bytes as a set: byte b as bit b mod 64
  std::size_t size_ = 0;       // characters as the matcher sees them
  std::size_t folded_size_ = 0;
  bool bytes_ = true;  // seen as bytes: ASCII without a CR, so each byte is a cluster
  bool on_heap_ = false;
  // Per position, the character lower-cased and accent-folded as one byte (0x80 beyond ASCII),
  // padded to folded_size_; then each position's bonus. Kept in the label itself for labels of
  // up to 48 characters, so that filtering a long list reads each label where it lies rather
  // than following a pointer per label.
  std::array<std::uint8_t, 96> inline_{};
  std::vector<std::uint8_t> heap_;
  std::vector<char32_t> chars_;  // when not seen as bytes: the first character of each cluster
  std::string text_;
};

class Matcher {
 public:
  // Alignments larger than this many cells (atom length × label span) use the greedy fallback.
  static constexpr std::size_t max_alignment_cells = 64 * 1024;

  // The label's score when every positive atom matches and no negated atom does: the sum of
  // the positive atoms' scores (0 for a pattern without positive atoms). The positions of the
  // positive atoms are appended to `positions` when given, which is then sorted and without
  // duplicates.
  std::optional<std::uint32_t> match(const Pattern& pattern, std::string_view label,
                                     std::vector<std::uint32_t>* positions = nullptr) {
    return as_optional<std::uint32_t>(match_score(pattern, label, positions));
  }
  std::optional<std::uint32_t> match(const Pattern& pattern, const Label& label,
                                     std::vector<std::uint32_t>* positions = nullptr) {
    return as_optional<std::uint32_t>(match_score(pattern, label, positions));
  }

  // One atom, ignoring its `negated` flag: its score and positions when the label matches it.
  std::optional<std::uint16_t> match_atom(const Atom& atom, std::string_view label,
                                          std::vector<std::uint32_t>* positions = nullptr) {
    return as_optional<std::uint16_t>(match_atom_score(atom, label, positions));
  }
  std::optional<std::uint16_t> match_atom(const Atom& atom, const Label& label,
                                          std::vector<std::uint32_t>* positions = nullptr) {
    return as_optional<std::uint16_t>(match_atom_score(atom, label, positions));
  }

 private:
  // Scores pass between the steps as plain integers, no_match for none: a std::optional made in
  // one function and read in its caller goes through memory, in pieces that the load cannot take
  // from the stores, which stalls each label at every step.
  using AtomScore = std::int32_t;  // 0 to 65535, or no_match
  static constexpr AtomScore no_match = -1;
  template <class T>
  static std::optional<T> as_optional(std::int64_t score) {
    if (score < 0) return std::nullopt;
    return static_cast<T>(score);
  }
  std::int64_t match_score(const Pattern& pattern, std::string_view label, std::vector<std::uint32_t>* positions);
  std::int64_t match_score(const Pattern& pattern, const Label& label, std::vector<std::uint32_t>* positions);
  AtomScore match_atom_score(const Atom& atom, std::string_view label, std::vector<std::uint32_t>* positions);
  AtomScore match_atom_score(const Atom& atom, const Label& label, std::vector<std::uint32_t>* positions);

  // For an atom the label does not refuse. Without `scored`, only whether the label matches
  // counts (the score may be any).
  AtomScore atom_score(const Atom& atom, const Label& label, std::vector<std::uint32_t>* positions, bool scored);
  // The same, for the atoms and labels that the folded form alone does not serve.
  AtomScore atom_score_as_compared(const Atom& atom, const Label& label, std::vector<std::uint32_t>* positions,
                                   bool scored);
  template <class View>
  AtomScore fuzzy(const View& view, const Atom& atom, std::vector<std::uint32_t>* positions);
  // Labels of at most 64 characters: the places of each atom character as bit masks.
  template <class View>
  AtomScore fuzzy_short(const View& view, const Atom& atom, std::vector<std::uint32_t>* positions);
  // The optimal alignment over cells given as a bit mask per atom character (labels of at most 64).
  AtomScore align_short(const std::uint64_t* rows, std::size_t m, const std::uint8_t* bonuses,
                        std::vector<std::uint32_t>* positions);
  // The optimal alignment over the cells found (cells_, row_begin_) for an atom of m characters.
  template <class View>
  AtomScore align(const View& view, std::size_t m, std::vector<std::uint32_t>* positions);
  template <class View>
  AtomScore contiguous(const View& view, const Atom& atom, std::vector<std::uint32_t>* positions, bool scored);
  // Labels of at most 64 characters: where the atom starts as a bit mask.
  template <class View>
  AtomScore contiguous_short(const View& view, const Atom& atom, std::vector<std::uint32_t>* positions, bool scored);

  Label scratch_;  // a label matched without preparation, prepared here

  // A label's characters as the current atom compares them when its folded form does not serve
  // (for `normalised_for_`: bit 0 ignore case, bit 1 fold accents; -1 none yet).
  std::vector<char32_t> normalised_;
  std::array<unsigned char, 64> narrow_{};  // labels of at most 64: normalised_ as bytes (0x80 beyond ASCII)
  int normalised_for_ = -1;
  int narrow_for_ = -1;  // the flags narrow_ was made for, as normalised_for_

  // The alignment's cells: only where atom[i] occurs, row by row (row i from row_begin_[i]).
  std::vector<std::uint32_t> cells_;  // the cell's label position
  std::vector<std::uint32_t> row_begin_;
  std::vector<std::int32_t> score_;   // best score with atom[i] at that cell
  std::vector<std::uint8_t> run_;     // the bonus of the run that cell continues
  std::vector<std::int32_t> from_;    // the previous atom character's cell in that alignment
  std::vector<std::uint32_t> found_;  // a greedy alignment
  // align_short's choices: the previous atom character's place, by atom character and place.
  std::array<std::uint8_t, 64 * 64> short_from_{};
};

}  // namespace platform::fuzzy
