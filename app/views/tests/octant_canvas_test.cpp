#include "app/views/octant_canvas.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/text/utf8.hpp"

namespace ovla::app::views {
namespace {

using platform::tui::Colour;
using platform::tui::Style;

std::string u8(std::initializer_list<char32_t> code_points) {
  std::string out;
  for (char32_t c : code_points) platform::text::append_utf8(out, c);
  return out;
}

const Style full = Style{}.bg(Colour::named(platform::tui::NamedColour::Blue));
const Style glyph = Style{}.fg(Colour::named(platform::tui::NamedColour::Blue));

// The row's text and the spans' styles in order.
std::pair<std::string, std::vector<Style>> row_of(const OctantCanvas& canvas, std::uint16_t row) {
  LineBuilder builder;
  for (std::uint16_t column = 0; column < canvas.width; ++column) {
    octant_cell_push(canvas, builder, column, row, full, glyph);
  }
  if (!builder.pending.empty()) builder.spans.emplace_back(builder.pending, builder.pending_style);
  std::string text;
  std::vector<Style> styles;
  for (const auto& span : builder.spans) {
    text += span.content;
    styles.push_back(span.style);
  }
  return {text, styles};
}

TEST(OctantCanvas, RoundedRectangle) {
  OctantCanvas canvas = octant_canvas_new(5, 4);
  octant_fill_rect(canvas, {1, 9, 3, 13, true, true});
  EXPECT_EQ(row_of(canvas, 0).first, u8({0x1FBEE, 0x2582, 0x2582, 0x2582, 0x1FBED}));
  EXPECT_EQ(row_of(canvas, 1).first, u8({0x2590, ' ', ' ', ' ', 0x258C}));
  EXPECT_EQ(row_of(canvas, 1).second, (std::vector<Style>{glyph, full, glyph}));
  EXPECT_EQ(row_of(canvas, 2).first, u8({0x2590, ' ', ' ', ' ', 0x258C}));
  EXPECT_EQ(row_of(canvas, 3).first, u8({0x1FBEC, 0x1FB82, 0x1FB82, 0x1FB82, 0x1FBEF}));
  EXPECT_EQ(row_of(canvas, 3).second, (std::vector<Style>{glyph}));
}

TEST(OctantCanvas, SquareRectangle) {
  OctantCanvas canvas = octant_canvas_new(5, 4);
  octant_fill_rect(canvas, {1, 9, 3, 13, false, false});
  EXPECT_TRUE(canvas.corners.empty());
  EXPECT_EQ(row_of(canvas, 0).first, u8({0x1CEA0, 0x2582, 0x2582, 0x2582, 0x1CEA3}));
  EXPECT_EQ(row_of(canvas, 3).first, u8({0x1CEAB, 0x1FB82, 0x1FB82, 0x1FB82, 0x1CEA8}));
}

TEST(OctantCanvas, PatternCharacters) {
  const std::pair<std::uint8_t, char32_t> cases[] = {
      {4, 0x1CD00}, {6, 0x1CD01}, {254, 0x1CDE5}, {1, 0x1CEA8}, {85, 0x258C}, {252, 0x2586}, {7, 0x1CD02},
  };
  for (const auto& [pattern, expected] : cases) EXPECT_EQ(octant_glyph(pattern), expected) << int(pattern);
  // Every pattern from 1 to 254 has its own character.
  std::set<char32_t> seen;
  for (int p = 1; p < 255; ++p) seen.insert(octant_glyph(static_cast<std::uint8_t>(p)));
  EXPECT_EQ(seen.size(), 254u);
}

TEST(OctantCanvas, ClippingAndPlainCorners) {
  OctantCanvas canvas = octant_canvas_new(2, 1);
  // Sub-rows above and below the canvas and columns right of it are ignored.
  octant_fill_rect(canvas, {-3, 100, -2, 1, false, false});
  octant_fill_rect(canvas, {0, 1, 4, 9, false, false});
  EXPECT_EQ(canvas.cells, (std::vector<std::uint8_t>{3, 3}));
  // A lone sub-cell that is not a corner of the matching kind is drawn as its pattern.
  OctantCanvas lone = octant_canvas_new(1, 1);
  octant_fill_rect(lone, {0, 1, 0, 1, true, false});  // top-left corner recorded on bit 0
  EXPECT_EQ(row_of(lone, 0).first, u8({0x1CEA8}));
  // An empty cell, and cells off the canvas, are default spaces.
  OctantCanvas empty = octant_canvas_new(1, 1);
  LineBuilder builder;
  octant_cell_push(empty, builder, 0, 0, full, glyph);
  octant_cell_push(empty, builder, 3, 7, full, glyph);
  EXPECT_EQ(builder.pending, "  ");
  EXPECT_EQ(builder.pending_style, Style{});
  // Degenerate rectangles record no corners.
  octant_fill_rect(empty, {0, 0, 0, 4, true, true});
  octant_fill_rect(empty, {2, 1, 0, 4, true, true});
  octant_fill_rect(empty, {0, 2, 3, 3, true, true});
  EXPECT_TRUE(empty.corners.empty());
}

}  // namespace
}  // namespace ovla::app::views
