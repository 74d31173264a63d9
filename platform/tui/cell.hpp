#pragma once
// One cell of the terminal grid.

#include "platform/tui/style.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::tui {

struct Cell {
  // One grapheme cluster; empty reads as a space. For a raw cell: bytes for the terminal.
  std::string symbol;
  Colour fg;
  Colour bg;
  Colour underline_colour;
  Modifier modifiers = Modifier::None;
  // The cell belongs to something drawn from another cell (a picture placed by a graphics
  // protocol): the writer never emits it.
  bool covered = false;
  // Above 0: the writer emits the symbol once, takes it as this many cells wide, and leaves the
  // following forced_width - 1 cells alone, placing the cursor explicitly after it. (It blanks
  // those cells on the screen just before, so a terminal that draws the symbol narrower leaves
  // nothing stale beside it.)
  std::uint16_t forced_width = 0;
  // The symbol is terminal output (a picture in a graphics protocol) written verbatim; only
  // the image path of Buffer::set_raw makes such cells.
  bool raw = false;

  // The symbol as shown: a space for an empty symbol.
  std::string_view shown_symbol() const { return symbol.empty() ? std::string_view(" ") : std::string_view(symbol); }

  // Applies the parts of `style` that are set.
  void set_style(const Style& style) {
    if (style.foreground) fg = *style.foreground;
    if (style.background) bg = *style.background;
    if (style.underline_colour) underline_colour = *style.underline_colour;
    modifiers = (modifiers | style.add_modifier) & ~style.sub_modifier;
  }

  // The cell's full style (every colour set, the modifiers added, the rest removed).
  Style style() const { return Style{fg, bg, underline_colour, modifiers, ~modifiers}; }

  // Back to a blank cell: no symbol, default colours, no modifiers, no marks.
  void reset() { *this = Cell{}; }

  friend bool operator==(const Cell&, const Cell&) = default;
};

}  // namespace platform::tui
