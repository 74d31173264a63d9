#pragma once
// Shapes drawn finer than a cell: each cell is split into 2 sub-columns × 4 sub-rows, rectangles
// are filled into that grid, and each cell is drawn with the block character of its pattern
// (BLOCK OCTANT characters and older block elements), with quarter circles at rounded corners.

#include <cstdint>
#include <vector>

#include "app/views/bubble_geometry.hpp"
#include "platform/tui/style.hpp"

namespace ovla::app::views {

enum class OctantCorner : std::uint8_t { TopLeft, TopRight, BottomLeft, BottomRight };

struct OctantCornerMark {
  std::size_t cell = 0;  // row × width + column
  OctantCorner kind = OctantCorner::TopLeft;
  std::uint8_t bit = 0;
  bool operator==(const OctantCornerMark&) const = default;
};

// Sub-column c and sub-row r of a cell are bit 2·r + c of its pattern.
struct OctantCanvas {
  std::uint16_t width = 0;
  std::uint16_t rows = 0;
  std::vector<std::uint8_t> cells;  // width × rows patterns, row by row
  std::vector<OctantCornerMark> corners;
};

// Sub-cells x from x0 up to x1 (excluded), y likewise.
struct OctantRect {
  std::int32_t x0 = 0;
  std::int32_t x1 = 0;
  std::int32_t y0 = 0;
  std::int32_t y1 = 0;
  bool round_left = false;
  bool round_right = false;
};

OctantCanvas octant_canvas_new(std::uint16_t width, std::uint16_t rows);

// Sets the rectangle's sub-cells that lie on the canvas and records its rounded corners.
void octant_fill_rect(OctantCanvas& canvas, const OctantRect& rect);

// The character of one cell pattern (1 to 254) without corner rounding.
char32_t octant_glyph(std::uint8_t pattern);

// Appends the drawing of cell (column, row) to `builder`: a default space for an empty cell or
// one off the canvas, a space in `full_style` for a full cell, else its character in
// `glyph_style`.
void octant_cell_push(const OctantCanvas& canvas, LineBuilder& builder, std::uint16_t column, std::uint16_t row,
                      const platform::tui::Style& full_style, const platform::tui::Style& glyph_style);

}  // namespace ovla::app::views
