/*
 * Turns overlapping rectangles into terminal text at eight sub-cells per cell. Filling ORs bits
 * into one byte per cell, so shapes may overlap in any order, and notes rounded corners apart from
 * the bits. Rounding is settled when a cell is drawn, because a later rectangle may have added
 * bits to the corner's cell. Fills must therefore be finished before the first cell is pushed.
 */
#include "app/views/octant_canvas.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <string>
#include <utility>

#include "platform/text/utf8.hpp"

namespace ovla::app::views {
namespace {

// Patterns that older blocks of Unicode already draw, with their characters, ascending.
constexpr std::array<std::pair<std::uint8_t, char32_t>, 24> legacy_patterns{{
    {1, 0x1CEA8},  {2, 0x1CEAB},  {3, 0x1FB82},   {5, 0x2598},   {10, 0x259D},  {15, 0x2580},
    {20, 0x1FBE6}, {40, 0x1FBE7}, {63, 0x1FB85},  {64, 0x1CEA3}, {80, 0x2596},  {85, 0x258C},
    {90, 0x259E},  {95, 0x259B},  {128, 0x1CEA0}, {160, 0x2597}, {165, 0x259A}, {170, 0x2590},
    {175, 0x259C}, {192, 0x2582}, {240, 0x2584},  {245, 0x2599}, {250, 0x259F}, {252, 0x2586},
}};

// A corner off the canvas is dropped, not moved to the edge. Sub-cell (3, 6) lies in column 1, row
// 1 at bit 2·2 + 1 = 5.
void record_corner(OctantCanvas& canvas, std::int32_t x, std::int32_t y, OctantCorner kind) {
  if (x < 0 || y < 0) return;
  const std::int64_t column = x / 2;
  const std::int64_t row = y / 4;
  if (column >= canvas.width || row >= canvas.rows) return;
  const auto bit = static_cast<std::uint8_t>(2 * (y % 4) + (x % 2));
  canvas.corners.push_back({static_cast<std::size_t>(row * canvas.width + column), kind, bit});
}

// The quarter circle that rounds a corner of `kind` drawn with exactly `bit`, or 0.
char32_t corner_glyph(OctantCorner kind, std::uint8_t bit) {
  // A quarter circle fits just where the shape touches the cell with its innermost sub-cell: a top
  // left corner must start at the cell's lower right one, bit 7. At other bits the corner stays
  // square.
  switch (kind) {
    case OctantCorner::TopLeft: return bit == 7 ? 0x1FBEE : 0;
    case OctantCorner::TopRight: return bit == 6 ? 0x1FBED : 0;
    case OctantCorner::BottomLeft: return bit == 1 ? 0x1FBEC : 0;
    case OctantCorner::BottomRight: return bit == 0 ? 0x1FBEF : 0;
  }
  return 0;
}

}  // namespace

OctantCanvas octant_canvas_new(std::uint16_t width, std::uint16_t rows) {
  OctantCanvas canvas;
  canvas.width = width;
  canvas.rows = rows;
  // Widened before multiplying, as two 16-bit sizes multiplied as int can overflow.
  canvas.cells.assign(std::size_t{width} * rows, 0);
  return canvas;
}

void octant_fill_rect(OctantCanvas& canvas, const OctantRect& rect) {
  const std::int64_t max_x = std::int64_t{canvas.width} * 2;
  const std::int64_t max_y = std::int64_t{canvas.rows} * 4;
  const std::int64_t x_begin = std::max<std::int64_t>(rect.x0, 0);
  const std::int64_t x_end = std::min<std::int64_t>(rect.x1, max_x);
  const std::int64_t y_begin = std::max<std::int64_t>(rect.y0, 0);
  const std::int64_t y_end = std::min<std::int64_t>(rect.y1, max_y);
  for (std::int64_t y = y_begin; y < y_end; ++y) {
    for (std::int64_t x = x_begin; x < x_end; ++x) {
      canvas.cells[static_cast<std::size_t>((y / 4) * canvas.width + x / 2)] |=
          static_cast<std::uint8_t>(1u << (2 * (y % 4) + (x % 2)));
    }
  }
  // An empty rectangle has no last row or column, so the subtractions below would mark a sub-cell
  // outside it. The marks use the unclipped edges, so a side cut off by the canvas is not rounded
  // there.
  if (rect.x1 == 0 || rect.y0 >= rect.y1 || rect.x0 >= rect.x1) return;
  const std::int32_t y_last = rect.y1 - 1;
  const std::int32_t x_last = rect.x1 - 1;
  if (rect.round_left) {
    record_corner(canvas, rect.x0, rect.y0, OctantCorner::TopLeft);
    record_corner(canvas, rect.x0, y_last, OctantCorner::BottomLeft);
  }
  if (rect.round_right) {
    record_corner(canvas, x_last, rect.y0, OctantCorner::TopRight);
    record_corner(canvas, x_last, y_last, OctantCorner::BottomRight);
  }
}

char32_t octant_glyph(std::uint8_t pattern) {
  std::uint32_t below = 0;
  for (const auto& [legacy, glyph] : legacy_patterns) {
    if (legacy == pattern) return glyph;
    if (legacy < pattern) ++below;
  }
  // The octant block leaves out the patterns in the table, so their count below this one is
  // subtracted. Pattern 4 follows 1, 2 and 3 and gives 4 - 1 - 3 = 0, the first character; pattern
  // 6 gives 1.
  return 0x1CD00 + (pattern - 1u - below);
}

void octant_cell_push(const OctantCanvas& canvas, LineBuilder& builder, std::uint16_t column, std::uint16_t row,
                      const platform::tui::Style& full_style, const platform::tui::Style& glyph_style) {
  const std::size_t index = std::size_t{row} * canvas.width + column;
  // The column needs its own test: past the right edge the index would land in the next row.
  if (column >= canvas.width || index >= canvas.cells.size() || canvas.cells[index] == 0) {
    line_push(builder, " ", platform::tui::Style{});
    return;
  }
  const std::uint8_t pattern = canvas.cells[index];
  if (pattern == 255) {
    line_push(builder, " ", full_style);
    return;
  }
  char32_t glyph = 0;
  if (std::popcount(pattern) == 1) {
    const auto bit = static_cast<std::uint8_t>(std::countr_zero(pattern));
    // A tiny rectangle can leave several marks on one bit, so the search goes on until one has a
    // quarter circle there.
    for (const OctantCornerMark& corner : canvas.corners) {
      if (corner.cell == index && corner.bit == bit) {
        glyph = corner_glyph(corner.kind, bit);
        if (glyph != 0) break;
      }
    }
  }
  if (glyph == 0) glyph = octant_glyph(pattern);
  std::string text;
  platform::text::append_utf8(text, glyph);
  line_push(builder, text, glyph_style);
}

}  // namespace ovla::app::views
