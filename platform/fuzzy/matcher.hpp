#pragma once
// Matcher: scores labels against a parsed Pattern, for filtering lists as the user types.
//
// A fuzzy atom is aligned optimally: every character of the label earns a bonus by where it
// stands (after white space or one of "/,:;|", after other punctuation, at a camelCase or digit
// step), consecutive matches keep the bonus of the run they continue, and gaps cost a penalty
// that grows with their length. So "gc" ranks "git commit" above "magic". Labels too long for
// the optimal alignment fall back to a greedy one. Scores fit 16 bits per atom.
//
// Matched positions count the label's characters as the matcher sees them: bytes for an ASCII
// label, grapheme clusters otherwise (a label whose clusters all begin with an ASCII character is
// seen as bytes, and its other bytes match nothing).
//
// A Matcher keeps its scratch memory from call to call: keep one for a whole filtering run (or as
// long as a list is filtered) rather than one per label. Not thread-safe; one per thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/fuzzy/pattern.hpp"

namespace platform::fuzzy {

class Matcher {
public:
    // Alignments larger than this many cells (atom length × label span) use the greedy fallback.
    static constexpr std::size_t max_alignment_cells = 64 * 1024;

    // The label's score when every positive atom matches and no negated atom does: the sum of
    // the positive atoms' scores (0 for a pattern without positive atoms). The positions of the
    // positive atoms are appended to `positions` when given, which is then sorted and without
    // duplicates.
    std::optional<std::uint32_t> match(const Pattern& pattern, std::string_view label,
                                       std::vector<std::uint32_t>* positions = nullptr);

    // One atom, ignoring its `negated` flag: its score and positions when the label matches it.
    std::optional<std::uint16_t> match_atom(const Atom& atom, std::string_view label,
                                            std::vector<std::uint32_t>* positions = nullptr);

private:
    // Prepares the label: ASCII labels are used in place; others are cut into graphemes.
    // Returns true when the label is seen as bytes.
    bool load(std::string_view label);
    std::optional<std::uint16_t> atom_score(const Atom& atom, std::string_view label, bool bytes,
                                            std::vector<std::uint32_t>* positions);
    template <class View>
    std::optional<std::uint16_t> fuzzy(const View& view, const Atom& atom, std::vector<std::uint32_t>* positions);
    // Labels of at most 64 characters: the places of each atom character as bit masks.
    template <class View>
    std::optional<std::uint16_t> fuzzy_short(const View& view, const Atom& atom, std::vector<std::uint32_t>* positions);
    // The optimal alignment over the cells found (cells_, row_begin_) for an atom of m characters.
    template <class View>
    std::optional<std::uint16_t> align(const View& view, std::size_t m, std::vector<std::uint32_t>* positions);
    template <class View>
    std::optional<std::uint16_t> contiguous(const View& view, const Atom& atom,
                                            std::vector<std::uint32_t>* positions);

    // A non-ASCII label: the first character of each grapheme, those characters as the current
    // atom compares them (for `normalised_for_`: bit 0 ignore case, bit 1 fold accents; -1 none
    // yet), and their classes (empty until a bonus is needed).
    std::vector<char32_t> chars_;
    std::vector<char32_t> normalised_;
    std::array<unsigned char, 64> narrow_{};  // labels of at most 64: normalised_ as bytes (0x80 beyond ASCII)
    int normalised_for_ = -1;
    int narrow_for_ = -1;  // the flags narrow_ was made for, as normalised_for_
    std::vector<std::uint8_t> classes_;

    // The alignment's cells: only where atom[i] occurs, row by row (row i from row_begin_[i]).
    std::vector<std::uint32_t> cells_;      // the cell's label position
    std::vector<std::uint32_t> row_begin_;
    std::vector<std::int32_t> score_;   // best score with atom[i] at that cell
    std::vector<std::uint8_t> run_;     // the bonus of the run that cell continues
    std::vector<std::int32_t> from_;    // the previous atom character's cell in that alignment
    std::vector<std::uint32_t> found_;  // a greedy alignment
};

}  // namespace platform::fuzzy
