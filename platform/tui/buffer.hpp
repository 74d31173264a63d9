#pragma once
// The cell buffer that a frame is drawn into, and the diff between two frames.

#include "platform/tui/cell.hpp"
#include "platform/tui/geometry.hpp"
#include "platform/tui/line.hpp"
#include "platform/tui/style.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tui {

// One cell the terminal must be told about.
struct CellUpdate {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  const Cell* cell = nullptr;
};

// True when `symbol` must not reach the terminal as it is: it holds a C0 control, DEL or a C1
// control character, or bytes that are not well-formed UTF-8 (a lone 0x9B is an 8-bit CSI to some
// terminals, and a stray lead byte could join the next cell's bytes into a control).
bool holds_control_character(std::string_view symbol);

// How many cells the writer takes `cell` to occupy: its forced width when set, else the display
// width of its symbol (a raw cell, an empty or zero-width symbol, and a symbol holding a control
// character, which the writer replaces, count as 1).
std::uint16_t cell_width(const Cell& cell);

// Whether `cell` is plain: not raw, covered or of forced width, and its symbol is empty, one
// printable ASCII character, or one code point of the Basic Multilingual Plane that takes one cell
// and is neither a control nor an emoji character (box drawing, most letters and symbols). The
// writer takes a plain cell to be one cell wide, and the emoji and wide-symbol passes over a frame
// leave it alone.
bool cell_plain(const Cell& cell);

class Buffer {
 public:
  Buffer() = default;
  // A buffer of blank cells.
  static Buffer empty(const Rect& area);
  // A buffer whose every cell is `cell`.
  static Buffer filled(const Rect& area, const Cell& cell);

  const Rect& area() const { return area_; }
  // The cells for any change: every row counts as rich from then on (see row_plain).
  std::vector<Cell>& content();
  const std::vector<Cell>& content() const { return content_; }

  // The cell at `p`, or nullptr outside the buffer. The mutable one makes its row count as rich.
  Cell* cell(Position p);
  const Cell* cell(Position p) const;

  // Whether row `row` (counted from the buffer's top, 0 to height - 1) is known to hold only plain
  // cells (see cell_plain). A frame is mostly such rows, and the passes that look for wide symbols,
  // emoji or pictures, and the diff's handling of wide cells, skip them. A row not known plain is
  // rich: it may hold other cells (or may not). Every write that can make a cell other than plain
  // marks its row rich, as does handing out a row, a cell or the content mutable; only reset and
  // resize make rows plain again (so a cell or row handed out before them must not be written
  // after them: ask again).
  bool row_plain(std::uint16_t row) const { return rich_rows_[row] == 0; }
  // Row `row`'s cells for any change: the row counts as rich from then on.
  std::span<Cell> row_cells(std::uint16_t row);
  std::span<const Cell> row_cells(std::uint16_t row) const;

  // Every cell of `area` that lies inside the buffer blank again.
  void clear(const Rect& area);

  // Index of `p` in content(); `p` must lie inside.
  std::size_t index_of(Position p) const;
  Position position_of(std::size_t index) const;

  // Writes `text` from (x, y) rightwards, grapheme by grapheme, in at most `max_width` cells
  // and never past the buffer's right edge. Each grapheme takes as many cells as its display
  // width; the cells a wide grapheme covers are emptied; a grapheme that doesn't fit whole ends
  // the write; zero-width graphemes are dropped. A grapheme holding a control character (C0,
  // DEL or C1) is written as U+FFFD, so nothing written here can reach the terminal as a
  // control sequence. `style` is patched onto each written cell. A wide grapheme that the write
  // cuts in half on the left is replaced by a space. Returns the position after the last cell
  // written (x unchanged when nothing was written or (x, y) lies outside).
  Position set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text, std::size_t max_width,
                       const Style& style);
  Position set_string(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style) {
    return set_stringn(x, y, text, SIZE_MAX, style);
  }
  // The span's text in its style.
  Position set_span(std::uint16_t x, std::uint16_t y, const Span& span, std::size_t max_width);
  // The spans one after another, each in the line's style patched with the span's own; the
  // line's style is also laid over the cells the line covers.
  Position set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width);

  // Patches `style` onto every cell of `area` that lies inside the buffer.
  void set_style(const Rect& area, const Style& style);

  // The picture path: puts `bytes` (a graphics-protocol sequence drawing a picture over `area`)
  // verbatim into the cell at the top-left of `area`, and marks the other cells of `area` as
  // covered so that the writer leaves them to the picture. Never use it for text.
  void set_raw(const Rect& area, std::string bytes);

  // Every cell blank again.
  void reset();
  // A blank buffer over `area`.
  void resize(const Rect& area);

  // The cells that differ from `previous`, in row order, as the writer must emit them: covered
  // cells never; the cells a wide or forced-width cell spans never (the cell itself once); and
  // the cells a previously wide cell spanned again, when it has changed. A `previous` over
  // another area counts as blank.
  std::vector<CellUpdate> diff(const Buffer& previous) const;

 private:
  Rect area_;
  std::vector<Cell> content_;
  // Per row: 1 when the row is rich (see row_plain).
  std::vector<std::uint8_t> rich_rows_;
};

}  // namespace platform::tui
