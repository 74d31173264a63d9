/*
 * Pins how many terminal cells a text takes, with one named table for display_width and a second
 * test that cuts texts into Graphemes and adds up grapheme_width. The table goes from plain text
 * through combining marks and emoji sequences to ill-formed bytes. The second test guards code
 * that lays text out cluster by cluster, whose sum has to equal the width of the whole.
 */
#include "platform/text/segments.hpp"
#include "platform/text/width.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

struct WidthCase {
  const char* name;
  std::string_view text;
  std::size_t width;
};

// Widths follow from the sequence, not from adding up single characters. In the family of three
// the first pictograph counts two and the joined ones nothing. Of three regional indicators the
// first counts one, the second widens it to a two-cell flag and the third starts anew, giving 3. A
// digit is widened to two by U+FE0F, not by the enclosing keycap mark, so without the selector it
// stays at one.
const WidthCase width_cases[] = {
    {"empty", "", 0},
    {"ascii", "hello", 5},
    {"tab and control count one", "a\tb\x01", 4},
    {"CR before LF is free", "a\r\nb", 3},
    {"lone CR counts", "a\rb", 3},
    {"no-break space", "\xC2\xA0", 1},
    {"soft hyphen", "\xC2\xAD", 1},
    {"CJK", "\xE4\xB8\xAD\xE6\x96\x87", 4},
    {"fullwidth letter", "\xEF\xBC\xA1", 2},
    {"halfwidth katakana", "\xEF\xBD\xB1", 1},
    {"Hangul syllables", "\xED\x95\x9C\xEA\xB5\xAD", 4},
    {"Hangul jamo L V T", "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", 2},
    {"ambiguous is narrow", "\xC2\xB1\xE2\x80\xA6", 2},
    {"combining acute", "e\xCC\x81", 1},
    {"two combining marks", "a\xCC\x88\xCC\x84", 1},
    {"lone combining mark", "\xCC\x81", 0},
    {"zero width space and BOM",
     "a\xE2\x80\x8B\xEF\xBB\xBF"
     "b",
     2},
    {"heart without VS16", "\xE2\x9D\xA4", 1},
    {"heart with VS16", "\xE2\x9D\xA4\xEF\xB8\x8F", 2},
    {"copyright with VS16", "\xC2\xA9\xEF\xB8\x8F", 2},
    {"VS16 after a letter", "A\xEF\xB8\x8F", 1},
    {"watch", "\xE2\x8C\x9A", 2},
    {"watch with VS15", "\xE2\x8C\x9A\xEF\xB8\x8E", 1},
    {"keycap one", "1\xEF\xB8\x8F\xE2\x83\xA3", 2},
    {"keycap hash", "#\xEF\xB8\x8F\xE2\x83\xA3", 2},
    {"keycap without VS16", "1\xE2\x83\xA3", 1},
    {"thumbs up", "\xF0\x9F\x91\x8D", 2},
    {"thumbs up medium skin", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 2},
    {"narrow base with skin tone", "\xE2\x98\x9D\xF0\x9F\x8F\xBD", 2},
    {"lone skin tone", "\xF0\x9F\x8F\xBD", 2},
    {"family of three", "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 2},
    {"family of four",
     "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D\xF0\x9F\x91\xA6", 2},
    {"technologist with skin tone", "\xF0\x9F\xA7\x91\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\x92\xBB", 2},
    {"couple with two skin tones",
     "\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\xA4\x9D\xE2\x80\x8D\xF0\x9F\x91\xA8\xF0\x9F\x8F\xBF", 2},
    {"rainbow flag", "\xF0\x9F\x8F\xB3\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x8C\x88", 2},
    {"heart on fire", "\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x94\xA5", 2},
    {"ZWJ between letters joins nothing",
     "a\xE2\x80\x8D"
     "b",
     2},
    {"flag", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 2},
    {"two flags", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 4},
    {"lone regional indicator", "\xF0\x9F\x87\xA9", 1},
    {"three regional indicators", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", 3},
    {"first octant", "\xF0\x9C\xB4\x80", 1},
    {"last octant", "\xF0\x9C\xB7\xA5", 1},
    {"octant row", "\xF0\x9C\xB4\x80\xF0\x9C\xB4\x81\xF0\x9C\xB4\x82", 3},
    {"Unicode 16 emoji", "\xF0\x9F\xAB\xA9", 2},
    {"emoji not yet assigned", "\xF0\x9F\xAB\xBD", 2},
    {"Unicode 16 CJK stroke", "\xE3\x87\xA4", 2},
    {"ill-formed byte", "a\xFF", 2},
    {"truncated sequence", "a\xE2\x82", 2},
    {"mixed",
     "a\xE4\xB8\xAD\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
     "e\xCC\x81",
     6},
};

TEST(DisplayWidth, MeasuresCells) {
  // The row's name is printed rather than its text, since several texts are invisible or hold
  // control characters.
  for (const WidthCase& c : width_cases) EXPECT_EQ(display_width(c.text), c.width) << c.name;
}

// display_width carries its last base and any pending join or flag from one cluster to the next,
// while each grapheme_width call starts afresh. The two agree only if no sequence is divided
// between slices.
TEST(GraphemeWidth, SumOverGraphemesMatchesWholeTextForOrdinaryText) {
  // Each cluster of these texts is one of the sequences above, so measuring cluster by cluster
  // must agree with measuring the whole.
  for (std::string_view text : {
           std::string_view("ab\xE4\xB8\xAD"
                            "e\xCC\x81"),
           std::string_view("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7x"),
           std::string_view("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xE2\x9D\xA4\xEF\xB8\x8F"),
           std::string_view("1\xEF\xB8\x8F\xE2\x83\xA3\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"),
       }) {
    // For the third text the sum is 2 + 2 for the flags and 2 for the heart with its selector, 6
    // in all.
    std::size_t sum = 0;
    // The slices must be whole clusters: a family cut at its joiners would add up to 6 cells
    // instead of 2.
    for (std::string_view g : Graphemes(text)) sum += grapheme_width(g);
    EXPECT_EQ(sum, display_width(text)) << text;
  }
}

}  // namespace
}  // namespace platform::text
