/*
 * Rewrites symbols in a drawn row in place without moving any other cell. emoji_substitution_row
 * asks the mode rules about each symbol and has place write the substitute into exactly the cells
 * the symbol took. flag_letter_row walks the row symbol by symbol and spells out a flag that
 * follows another regional indicator. A symbol wider than one cell sits in its first cell, and
 * place leaves the cells after it with an empty symbol.
 */
#include "app/ui/emoji/frame_passes.hpp"

#include <algorithm>
#include <string>

#include "app/ui/emoji/modes.hpp"
#include "platform/text/segments.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/width.hpp"

namespace ovla::app::ui {

namespace {

using platform::tui::Cell;
using platform::tui::Colour;

// The colours a cell has set and its modifiers, to lay over the cells written in its place.
platform::tui::Style kept_style(const Cell& cell) {
  platform::tui::Style style;
  if (!cell.fg.is_reset()) style.foreground = cell.fg;
  if (!cell.bg.is_reset()) style.background = cell.bg;
  if (!cell.underline_colour.is_reset()) style.underline_colour = cell.underline_colour;
  style.add_modifier = cell.modifiers;
  return style;
}

bool starts_with_regional_indicator(std::string_view symbol) {
  if (symbol.empty()) return false;
  const char32_t c = platform::text::decode_at(symbol, 0).code_point;
  return c >= 0x1F1E6 && c <= 0x1F1FF;
}

// Writes `substitute` into the `cells` cells of `row` from column `x`, each grapheme taking its
// width, spaces after.
void place(std::span<Cell> row, std::size_t x, std::size_t cells, std::string_view substitute,
           const platform::tui::Style& style) {
  auto write = [&](std::size_t column, std::string_view symbol) {
    Cell& cell = row[column];
    cell.symbol = std::string(symbol);
    cell.set_style(style);
  };
  // Counts the cells filled so far. "A" in two cells gives "A" and a space; a two-cell grapheme in
  // one cell doesn't fit and leaves just a space.
  std::size_t used = 0;
  for (std::string_view g : platform::text::Graphemes(substitute)) {
    const std::size_t w = platform::text::grapheme_width(g);
    // A grapheme of zero width has no cell of its own, and the next one would overwrite it in the
    // same column.
    if (w == 0) continue;
    if (used + w > cells) break;
    write(x + used, g);
    for (std::size_t i = 1; i < w; ++i) write(x + used + i, "");
    used += w;
  }
  for (; used < cells; ++used) write(x + used, " ");
}

}  // namespace

void emoji_substitution_row(std::span<Cell> row, std::uint8_t mode) {
  const std::size_t width = row.size();
  for (std::size_t x = 0; x < width; ++x) {
    const Cell& cell = row[x];
    // An empty symbol is the rest of a wide symbol to the left, which was dealt with at its first
    // cell.
    if (cell.covered || cell.forced_width > 0 || cell.raw || cell.symbol.empty()) continue;
    // Printable ASCII, most of a frame, never needs a substitute.
    if (cell.symbol.size() == 1 && cell.symbol[0] >= 0x20 && cell.symbol[0] < 0x7F) continue;
    if (!emoji_needs_substitute(cell.symbol, mode)) continue;
    const std::string substitute = emoji_substitute(cell.symbol, mode);
    // `cell` refers into the row that place overwrites, so the substitute, the style and the width
    // are all taken from it first.
    const platform::tui::Style style = kept_style(cell);
    // At least one cell, since a lone joiner or selector may measure 0 and its cell must still be
    // replaced.
    const std::size_t symbol_width = std::max<std::size_t>(platform::text::display_width(cell.symbol), 1);
    // Cut off at the end of the row, so that a wide symbol in the last column doesn't write past
    // it.
    place(row, x, std::min(symbol_width, width - x), substitute, style);
  }
}

void flag_letter_row(std::span<Cell> row, std::uint8_t mode) {
  if (mode != emoji_mode_full && mode != emoji_mode_compatible) return;
  const std::size_t width = row.size();
  bool previous_ri = false;
  for (std::size_t x = 0; x < width;) {
    Cell& cell = row[x];
    // Taken before the symbol is replaced: a flag two cells wide still moves the scan past its
    // second letter.
    const std::size_t step = std::max<std::size_t>(platform::tui::cell_width(cell), 1);
    const bool ri = !cell.raw && starts_with_regional_indicator(cell.symbol);
    if (previous_ri && ri) {
      if (const auto letters = flag_letters(cell.symbol)) {
        cell.symbol = letters->substr(0, 1);
        // A flag in the last column has room for its first letter only.
        if (x + 1 < width) {
          Cell& next = row[x + 1];
          next.symbol = letters->substr(1, 1);
          next.fg = cell.fg;
          next.bg = cell.bg;
          next.underline_colour = cell.underline_colour;
          next.modifiers = cell.modifiers;
        }
      }
    }
    // Looks at the symbol as it now stands. Of three flags in a row the second becomes letters, so
    // the third no longer follows a regional indicator and stays a flag. Raw cells are not
    // rewritten, but they do count as the symbol before.
    previous_ri = starts_with_regional_indicator(cell.symbol);
    x += step;
  }
}

}  // namespace ovla::app::ui
