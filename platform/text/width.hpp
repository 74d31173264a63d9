#pragma once
// Display width: how many terminal cells a text occupies.
//
// Rules, applied to the text as a whole:
// - code points up to U+00A0 take one cell each, control characters included, except that a
//   carriage return directly before a line feed takes none;
// - East Asian Wide and Fullwidth characters take two cells; combining marks (Mn, Me), format
//   characters, default-ignorable characters and Hangul medial/final jamo take none; everything
//   else (East Asian Ambiguous included) takes one;
// - emoji sequences: a character followed by U+FE0F that has an emoji presentation takes two
//   cells (❤️, ©️, the keycap 1️⃣), a wide emoji followed by U+FE0E takes one (⌚︎); an emoji
//   modifier (skin tone) after a modifier base joins it (👍🏽 is two cells); pictographs joined
//   by U+200D take the width of the first (👨‍👩‍👧 is two cells); two regional indicators
//   form one two-cell flag (🇩🇪);
// - characters newer than the Unicode tables of the platform's ICU (the legacy-computing octants
//   and other Unicode 16 symbols, the newest emoji) get their intended width from our own table;
//   code points still reserved for future emoji count as wide.
// Ill-formed UTF-8 counts one cell per ill-formed sequence (shown as U+FFFD).

#include <cstddef>
#include <string_view>

namespace platform::text {

// Cells taken by `text` measured as a whole (the rules above).
std::size_t display_width(std::string_view text);

// Cells taken by one grapheme cluster, such as a slice yielded by Graphemes. The same as
// display_width of that slice; named for the places that lay text out grapheme by grapheme and
// add up these widths.
std::size_t grapheme_width(std::string_view grapheme);

}  // namespace platform::text
