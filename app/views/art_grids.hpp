#pragma once
// Small pictures made of terminal cells: the picture record, the two-layer canvas the welcome
// scene and the name banner are computed on, the fixed small logo, copying a picture into the
// frame, and two text helpers that place the welcome screen's lines.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/theme/theme.hpp"
#include "platform/tui/buffer.hpp"
#include "platform/tui/geometry.hpp"
#include "platform/tui/style.hpp"

namespace ovla::app::views {

using platform::tui::Colour;

struct ArtCell {
  std::optional<char32_t> glyph;  // none: transparent, the frame keeps what is there
  std::optional<Colour> fg;
  std::optional<Colour> bg;  // none: the default background given to art_blit
  friend bool operator==(const ArtCell&, const ArtCell&) = default;
};

// A rectangle of cells, row by row.
struct ArtGrid {
  std::vector<ArtCell> cells;  // width × height, row-major
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  const ArtCell& at(std::uint16_t column, std::uint16_t row) const { return cells[std::size_t{row} * width + column]; }
};

struct ArtRgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const ArtRgb&, const ArtRgb&) = default;
};

// A surface of w × h cells with two layers: pixels (w × 2h, half a cell high) and dots (2w × 4h,
// half a cell wide and a quarter high, each with a priority). Pixels are drawn in front of dots.
class ArtCanvas {
 public:
  ArtCanvas(std::uint16_t width, std::uint16_t height);

  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }

  // Sets pixel (x, y); coordinates outside the layer are ignored.
  void set_pixel(int x, int y, ArtRgb colour);
  std::optional<ArtRgb> pixel(int x, int y) const;

  // Sets dot (x, y) when it is unset or its stored priority is at most `priority`; coordinates
  // outside the layer are ignored.
  void put_dot(int x, int y, ArtRgb colour, double priority);
  struct Dot {
    ArtRgb colour;
    double priority = 0;
  };
  std::optional<Dot> dot(int x, int y) const;

 private:
  std::uint16_t width_;
  std::uint16_t height_;
  std::vector<std::optional<ArtRgb>> pixels_;
  std::vector<std::optional<Dot>> dots_;
};

// Colour channels computed on the canvas: clamped to 0…255, then truncated.
std::uint8_t art_channel(double value);
// a + f × (b − a) per channel, clamped and truncated.
ArtRgb art_mix(ArtRgb a, ArtRgb b, double f);
// The integer nearest to v, halves away from zero.
int art_nearest(double v);

// Copies every non-transparent cell of `grid` to (x + column, y + row) when that cell lies inside
// `clip` and inside the buffer; a cell without background takes `default_bg`.
void art_blit(platform::tui::Buffer& buffer, const platform::tui::Rect& clip, int x, int y, const ArtGrid& grid,
              Colour default_bg);

// The small logo: a striped tower with a lit lamp, 9 × 8 cells, in the theme's colours.
ArtGrid logo_art(const theme::Theme& theme);

// The canvas as cells: half blocks from the pixels, Braille patterns from the dots where no pixel
// is set. With `palette_256` every colour is the nearest palette entry (16 to 255).
ArtGrid canvas_to_grid(const ArtCanvas& canvas, bool palette_256);

// Display width of the text sanitised in `emoji_mode`, at most 65,535.
std::uint16_t art_text_width(std::string_view text, std::uint8_t emoji_mode);

// Writes the text sanitised in `emoji_mode` as one span from (x, y), cut at the area's right edge, when row y lies
// inside the area and x is left of its right edge; otherwise nothing.
void art_text_at(platform::tui::Buffer& buffer, const platform::tui::Rect& area, int x, int y, std::string_view text,
                 const platform::tui::Style& style, std::uint8_t emoji_mode);

}  // namespace ovla::app::views
