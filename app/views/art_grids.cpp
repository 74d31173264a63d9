/*
 * Computes small pictures and copies them into the frame buffer. An ArtCanvas collects pixels and
 * dots, canvas_to_grid folds both layers into one glyph and up to two colours for a terminal cell,
 * and art_blit copies the grid with clipping. logo_art skips the canvas and builds its grid from
 * text rows. The two text helpers sanitise in the same way, so a width measured by one matches
 * what the other writes.
 */
#include "app/views/art_grids.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <unordered_map>

#include "app/theme/depth.hpp"
#include "app/ui/text/sanitize.hpp"
#include "platform/text/segments.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app::views {

using platform::tui::Buffer;
using platform::tui::Rect;
using platform::tui::Style;

// Slots start empty, meaning unset. Width is widened to size_t first so that the products are not
// computed in int.
ArtCanvas::ArtCanvas(std::uint16_t width, std::uint16_t height)
    : width_(width),
      height_(height),
      pixels_(std::size_t{width} * 2 * height),
      dots_(std::size_t{width} * 2 * 4 * height) {}

void ArtCanvas::set_pixel(int x, int y, ArtRgb colour) {
  // Signed coordinates let callers draw past the edges; the test must precede the casts, where -1
  // would become a huge index.
  if (x < 0 || y < 0 || x >= width_ || y >= 2 * height_) return;
  pixels_[std::size_t(y) * width_ + std::size_t(x)] = colour;
}

std::optional<ArtRgb> ArtCanvas::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= 2 * height_) return std::nullopt;
  return pixels_[std::size_t(y) * width_ + std::size_t(x)];
}

void ArtCanvas::put_dot(int x, int y, ArtRgb colour, double priority) {
  if (x < 0 || y < 0 || x >= 2 * width_ || y >= 4 * height_) return;
  // A dot row holds 2 × width slots: on a canvas 10 cells wide, dot (3, 2) is slot 2 × 20 + 3 =
  // 43.
  auto& slot = dots_[std::size_t(y) * 2 * width_ + std::size_t(x)];
  if (slot && slot->priority > priority) return;
  slot = Dot{colour, priority};
}

std::optional<ArtCanvas::Dot> ArtCanvas::dot(int x, int y) const {
  if (x < 0 || y < 0 || x >= 2 * width_ || y >= 4 * height_) return std::nullopt;
  return dots_[std::size_t(y) * 2 * width_ + std::size_t(x)];
}

std::uint8_t art_channel(double value) {
  if (!(value > 0)) return 0;  // NaN counts as 0
  if (value >= 255) return 255;
  return static_cast<std::uint8_t>(value);
}

ArtRgb art_mix(ArtRgb a, ArtRgb b, double f) {
  // Worked in double so that the target may be below the start: from 10 to 20 at 0.25 gives 12.5,
  // stored as 12. An f outside 0…1 overshoots and is clamped.
  auto one = [f](std::uint8_t x, std::uint8_t y) { return art_channel(x + f * (double(y) - double(x))); };
  return {one(a.r, b.r), one(a.g, b.g), one(a.b, b.b)};
}

int art_nearest(double v) { return static_cast<int>(std::lround(v)); }

void art_blit(Buffer& buffer, const Rect& clip, int x, int y, const ArtGrid& grid, Colour default_bg) {
  const Rect& frame = buffer.area();
  for (int row = 0; row < grid.height; ++row) {
    const long cy = long{y} + row;
    // The position may be negative or past the frame, so a picture can hang over an edge; the
    // tests come before the casts to 16 bits.
    if (cy < clip.top() || cy >= clip.bottom() || cy < frame.top() || cy >= frame.bottom()) continue;
    for (int column = 0; column < grid.width; ++column) {
      const ArtCell& art = grid.at(static_cast<std::uint16_t>(column), static_cast<std::uint16_t>(row));
      if (!art.glyph) continue;
      const long cx = long{x} + column;
      if (cx < clip.left() || cx >= clip.right() || cx < frame.left() || cx >= frame.right()) continue;
      platform::tui::Cell* cell = buffer.cell({static_cast<std::uint16_t>(cx), static_cast<std::uint16_t>(cy)});
      if (cell == nullptr) continue;
      std::string symbol;
      platform::text::append_utf8(symbol, *art.glyph);
      cell->symbol = std::move(symbol);
      cell->fg = art.fg.value_or(Colour::reset());
      cell->bg = art.bg.value_or(default_bg);
      // The remaining fields are reset as well, or attributes from what was drawn here earlier
      // would stick to the new glyph.
      cell->modifiers = platform::tui::Modifier::None;
      cell->forced_width = 0;
      cell->covered = false;
      cell->raw = false;
    }
  }
}

ArtGrid logo_art(const theme::Theme& theme) {
  struct Row {
    std::u32string_view cells;
    Colour fg;
  };
  // The rows are appended one after another, so each must be exactly 9 characters; a shorter one
  // would shift the cells after it.
  const std::array<Row, 8> rows{{
      {U"   ▄█▄   ", theme.error},
      {U"   ███   ", theme.warning},
      {U"  ▀▀▀▀▀  ", theme.border},
      {U"   ███   ", theme.error},
      {U"   ███   ", theme.text},
      {U"  █████  ", theme.error},
      {U"  █████  ", theme.text},
      {U"▄▄▄▄▄▄▄▄▄", theme.border},
  }};
  ArtGrid grid;
  grid.width = 9;
  grid.height = 8;
  grid.cells.reserve(72);
  for (const Row& row : rows) {
    for (char32_t c : row.cells) {
      if (c == U' ') {
        grid.cells.push_back({});
      } else {
        grid.cells.push_back({c, row.fg, std::nullopt});
      }
    }
  }
  return grid;
}

namespace {

// Colours of one picture; in 256 colours each distinct colour is mapped once.
class ArtColours {
 public:
  explicit ArtColours(bool palette_256) : palette_256_(palette_256) {}
  Colour operator()(ArtRgb rgb) {
    const Colour colour = Colour::rgb(rgb.r, rgb.g, rgb.b);
    if (!palette_256_) return colour;
    const std::uint32_t key = (std::uint32_t{rgb.r} << 16) | (std::uint32_t{rgb.g} << 8) | rgb.b;
    const auto [it, fresh] = mapped_.try_emplace(key);
    if (fresh) it->second = theme::rgb_to_palette(colour);
    return it->second;
  }

 private:
  bool palette_256_;
  std::unordered_map<std::uint32_t, Colour> mapped_;
};

}  // namespace

ArtGrid canvas_to_grid(const ArtCanvas& canvas, bool palette_256) {
  // Braille bits by dot row and column.
  static constexpr std::uint8_t braille_bits[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
  ArtColours art_colour(palette_256);
  ArtGrid grid;
  grid.width = canvas.width();
  grid.height = canvas.height();
  grid.cells.resize(std::size_t{grid.width} * grid.height);
  for (int r = 0; r < grid.height; ++r) {
    for (int c = 0; c < grid.width; ++c) {
      ArtCell& cell = grid.cells[std::size_t(r) * grid.width + std::size_t(c)];
      // Cell (3, 2) covers pixels (3, 4) and (3, 5), and dots 6 to 7 across by 8 to 11 down.
      const auto top = canvas.pixel(c, 2 * r);
      const auto bottom = canvas.pixel(c, 2 * r + 1);
      if (top && bottom) {
        if (*top == *bottom) {
          cell = {U'█', art_colour(*top), std::nullopt};
        } else {
          cell = {U'▀', art_colour(*top), art_colour(*bottom)};
        }
        continue;
      }
      // With one half set, the other half is left to the default background and the cell's dots
      // are dropped, as a cell holds a single glyph.
      if (top) {
        cell = {U'▀', art_colour(*top), std::nullopt};
        continue;
      }
      if (bottom) {
        cell = {U'▄', art_colour(*bottom), std::nullopt};
        continue;
      }
      std::uint8_t bits = 0;
      std::optional<ArtCanvas::Dot> best;
      for (int dr = 0; dr < 4; ++dr) {
        for (int dc = 0; dc < 2; ++dc) {
          const auto dot = canvas.dot(2 * c + dc, 4 * r + dr);
          if (!dot) continue;
          bits |= braille_bits[dr][dc];
          // A cell has one foreground colour, so the dot with the highest priority lends its own
          // to the whole pattern; on a tie the first in reading order wins.
          if (!best || dot->priority > best->priority) best = dot;
        }
      }
      // Top-left and bottom-right dots give 0x01 | 0x80 = 0x81, glyph U+2881. Without dots the
      // cell stays transparent.
      if (best) cell = {char32_t(0x2800 + bits), art_colour(best->colour), std::nullopt};
    }
  }
  return grid;
}

std::uint16_t art_text_width(std::string_view text, std::uint8_t emoji_mode) {
  const ui::CowText clean = ui::sanitize_control(text, emoji_mode);
  // Capped before the cast, as 65,536 would otherwise wrap to 0.
  return static_cast<std::uint16_t>(std::min<std::size_t>(ui::display_width(clean.view()), 0xFFFF));
}

void art_text_at(Buffer& buffer, const Rect& area, int x, int y, std::string_view text, const Style& style,
                 std::uint8_t emoji_mode) {
  // Past these tests x and y are not negative and area.right() - x is at least 1, so the casts
  // below keep their values.
  if (y < area.top() || y >= area.bottom() || x < 0 || x >= area.right()) return;
  const ui::CowText clean = ui::sanitize_control(text, emoji_mode);
  buffer.set_stringn(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), clean.view(),
                     std::size_t(area.right() - x), style);
}

}  // namespace ovla::app::views
