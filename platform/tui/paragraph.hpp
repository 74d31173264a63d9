#pragma once
// Lines of text drawn one per row, without wrapping.

#include "platform/tui/block.hpp"
#include "platform/tui/buffer.hpp"
#include "platform/tui/line.hpp"

#include <optional>
#include <vector>

namespace platform::tui {

struct Paragraph {
  std::vector<Line> lines;
  // Laid over the whole area first (inside the block when there is one).
  Style style;
  // For the lines that don't carry their own alignment.
  Alignment alignment = Alignment::Left;
  std::optional<Block> block;

  Paragraph() = default;
  explicit Paragraph(std::vector<Line> l) : lines(std::move(l)) {}
  explicit Paragraph(Line line) { lines.push_back(std::move(line)); }

  // Draws line i on row i of the area (inside the block). Lines beyond the area's height are
  // not drawn; a line wider than the area is cut: a left-aligned line loses its end, a
  // right-aligned one its start (whole graphemes; a wide grapheme cut at the edge leaves a
  // blank cell).
  void render(const Rect& area, Buffer& buffer) const;
};

// Resets every cell of an area to blank, so that what is drawn next starts from nothing.
struct Clear {
  void render(const Rect& area, Buffer& buffer) const;
};

}  // namespace platform::tui
