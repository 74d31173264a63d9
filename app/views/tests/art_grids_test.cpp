#include "app/views/art_grids.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "app/ui/emoji/modes.hpp"
#include "app/views/tests/views_b_fixtures.hpp"
#include "app/views/welcome_scene.hpp"
#include "platform/tui/buffer_text.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;
using tui::Colour;

ArtGrid tiny_grid() {
  ArtGrid grid;
  grid.width = 3;
  grid.height = 2;
  const Colour red = Colour::rgb(255, 0, 0);
  grid.cells = {{U'a', red, std::nullopt},           {},
                {U'c', red, Colour::rgb(0, 0, 255)}, {U'd', std::nullopt, std::nullopt},
                {U'e', red, std::nullopt},           {U'f', red, std::nullopt}};
  return grid;
}

TEST(ArtBlit, ClipsTransparencyAndDefaultBackground) {
  auto buffer = tui::Buffer::empty({0, 0, 6, 3});
  for (std::uint16_t y = 0; y < 3; ++y) buffer.set_string(0, y, "......", {});
  const Colour panel = Colour::named(tui::NamedColour::Blue);
  art_blit(buffer, {1, 0, 3, 3}, 2, 1, tiny_grid(), panel);
  EXPECT_EQ(tui::rows_text(buffer), (std::vector<std::string>{"......", "..a...", "..de.."}));
  EXPECT_EQ(tui::style_runs(buffer, 1), "0-1 default | 2-2 fg=#ff0000 bg=blue | 3-5 default");
  // Negative positions and grids past the frame touch nothing outside.
  auto small = tui::Buffer::empty({0, 0, 2, 2});
  art_blit(small, {0, 0, 100, 100}, -1, -1, tiny_grid(), panel);
  EXPECT_EQ(tui::rows_text(small), (std::vector<std::string>{"ef", "  "}));
}

TEST(ArtCanvas, HalfBlocksBrailleAndPriorities) {
  ArtCanvas canvas(4, 1);
  const ArtRgb a{10, 20, 30};
  const ArtRgb b{200, 100, 0};
  canvas.set_pixel(0, 0, a);
  canvas.set_pixel(0, 1, a);  // same colour: one full block
  canvas.set_pixel(1, 0, a);
  canvas.set_pixel(1, 1, b);     // two colours: upper half on lower half
  canvas.set_pixel(2, 1, b);     // lower only
  canvas.put_dot(4, 0, b, 0.1);  // under a pixel of cell 2: hidden
  canvas.put_dot(6, 0, a, 0.2);
  canvas.put_dot(7, 3, b, 0.5);
  canvas.put_dot(6, 2, a, 0.7);
  canvas.put_dot(6, 2, b, 0.6);  // lower priority: refused
  canvas.put_dot(99, 99, b, 1);  // outside: dropped
  const ArtGrid grid = canvas_to_grid(canvas, false);
  EXPECT_EQ(grid.at(0, 0), (ArtCell{U'█', Colour::rgb(10, 20, 30), std::nullopt}));
  EXPECT_EQ(grid.at(1, 0), (ArtCell{U'▀', Colour::rgb(10, 20, 30), Colour::rgb(200, 100, 0)}));
  EXPECT_EQ(grid.at(2, 0), (ArtCell{U'▄', Colour::rgb(200, 100, 0), std::nullopt}));
  // Dots of cell 3: row 0 left, row 2 left, row 3 right; the highest priority gives the colour.
  EXPECT_EQ(grid.at(3, 0), (ArtCell{char32_t(0x2800 + 0x01 + 0x04 + 0x80), Colour::rgb(10, 20, 30), std::nullopt}));
  // In 256 colours every colour is a palette entry.
  const ArtGrid indexed = canvas_to_grid(canvas, true);
  EXPECT_EQ(indexed.at(1, 0).fg, theme::rgb_to_palette(Colour::rgb(10, 20, 30)));
  EXPECT_EQ(indexed.at(1, 0).bg->kind(), Colour::Kind::Indexed);
  // Empty cells are transparent.
  EXPECT_FALSE(canvas_to_grid(ArtCanvas(1, 1), false).at(0, 0).glyph);
}

TEST(ArtText, WidthAndPlacing) {
  EXPECT_EQ(art_text_width("ovla", ui::emoji_mode_full), 4);
  EXPECT_EQ(art_text_width(std::string(70000, 'x'), ui::emoji_mode_full), 65535);
  EXPECT_EQ(art_text_width("a\x1b", ui::emoji_mode_full), 2);
  auto buffer = tui::Buffer::empty({0, 0, 10, 3});
  const tui::Rect area{1, 1, 6, 1};
  art_text_at(buffer, area, 3, 1, "welcome", {}, ui::emoji_mode_full);
  art_text_at(buffer, area, 2, 2, "below", {}, ui::emoji_mode_full);
  art_text_at(buffer, area, 7, 1, "right", {}, ui::emoji_mode_full);
  art_text_at(buffer, area, 2, 0, "above", {}, ui::emoji_mode_full);
  EXPECT_EQ(tui::rows_text(buffer), (std::vector<std::string>{"          ", "   welc   ", "          "}));
}

TEST(LogoArt, TheSmallLogo) {
  const theme::Theme theme = named_theme();
  const ArtGrid logo = logo_art(theme);
  ASSERT_EQ(logo.width, 9);
  ASSERT_EQ(logo.height, 8);
  auto buffer = tui::Buffer::empty({0, 0, 9, 8});
  art_blit(buffer, buffer.area(), 0, 0, logo, theme.background);
  EXPECT_EQ(tui::rows_text(buffer), (std::vector<std::string>{"   ▄█▄   ", "   ███   ", "  ▀▀▀▀▀  ", "   ███   ",
                                                              "   ███   ", "  █████  ", "  █████  ", "▄▄▄▄▄▄▄▄▄"}));
  EXPECT_EQ(tui::style_runs(buffer, 0), "0-2 default | 3-5 fg=red bg=black | 6-8 default");
  EXPECT_EQ(tui::style_runs(buffer, 7), "0-8 fg=dark-gray bg=black");
}

const LogoColouring dark{false, false, {16, 18, 22}};
const LogoColouring light{true, false, {247, 244, 238}};

std::size_t braille_cells(const ArtGrid& grid, std::uint16_t first_row, std::uint16_t last_row) {
  std::size_t n = 0;
  for (std::uint16_t r = first_row; r <= last_row; ++r) {
    for (std::uint16_t c = 0; c < grid.width; ++c) {
      const auto& glyph = grid.at(c, r).glyph;
      if (glyph && *glyph >= 0x2800 && *glyph <= 0x28FF) ++n;
    }
  }
  return n;
}

TEST(WelcomeScene, TowerRockAndStillFrame) {
  const ArtGrid scene = welcome_scene(dark, 0.35);
  ASSERT_EQ(scene.width, 40);
  ASSERT_EQ(scene.height, 13);
  EXPECT_EQ(scene.cells, welcome_scene(dark, 0.35).cells);
  // Roof tip over the roof row (pixels (20, 1) and (20, 2)): one colour, one full block.
  EXPECT_EQ(scene.at(20, 0), (ArtCell{U'▄', Colour::rgb(150, 40, 45), std::nullopt}));
  EXPECT_EQ(scene.at(20, 1), (ArtCell{U'▀', Colour::rgb(150, 40, 45), Colour::rgb(170, 45, 50)}));
  // Tower rows 8 and 9 (cell row 4) are red; unshaded left of the middle.
  EXPECT_EQ(scene.at(18, 4), (ArtCell{U'█', Colour::rgb(210, 60, 60), std::nullopt}));
  // The right side is shaded: x = 22, G = 2 → w = 1 − 0.35.
  EXPECT_EQ(scene.at(22, 4).fg, Colour::rgb(136, 39, 39));
  // Rock row 24 (cell row 12, top): x = 11 has E = 101 → w = 0.6 + 0.2 × 2.
  EXPECT_EQ(scene.at(11, 12).fg, Colour::rgb(95, 95, 105));
  // Gallery (row 7) below the lamp's last row (row 6).
  EXPECT_EQ(scene.at(17, 3), (ArtCell{U'▄', Colour::rgb(60, 60, 70), std::nullopt}));
}

TEST(WelcomeScene, BeamStarsAndWaves) {
  const double no_beam = std::numbers::pi / 2.8;  // cos(1.4 t) = 0
  // Light: no stars; without the beam the sky (cell rows 0 to 9) has no Braille cell.
  EXPECT_EQ(braille_cells(welcome_scene(light, no_beam), 0, 9), 0u);
  // The beam at t = 0 sweeps right from the lamp at dot (41, 10), cell row 2.
  const ArtGrid beam = welcome_scene(light, 0.0);
  EXPECT_GT(braille_cells(beam, 0, 9), 10u);
  EXPECT_TRUE(beam.at(35, 2).glyph.has_value());
  EXPECT_FALSE(beam.at(5, 2).glyph.has_value());
  // Dark: up to 14 stars in the sky, in the same places at every phase.
  const ArtGrid night = welcome_scene(dark, no_beam);
  const std::size_t stars = braille_cells(night, 0, 5);
  EXPECT_GT(stars, 5u);
  EXPECT_LE(stars, 14u);
  const ArtGrid later = welcome_scene(dark, no_beam + 2 * std::numbers::pi / 1.4);
  for (std::uint16_t r = 0; r < 6; ++r) {
    for (std::uint16_t c = 0; c < 40; ++c) EXPECT_EQ(night.at(c, r).glyph, later.at(c, r).glyph) << c << "," << r;
  }
  // Waves: dots on rows 43 to 48 become Braille cells in cell rows 10 to 12 beside the rock.
  EXPECT_GT(braille_cells(night, 10, 12), 20u);
}

TEST(WelcomeScene, PaletteColours) {
  const LogoColouring indexed{false, true, {16, 18, 22}};
  for (const ArtGrid& grid : {welcome_scene(indexed, 1.0), name_banner(indexed, 2)}) {
    for (const ArtCell& cell : grid.cells) {
      for (const auto& colour : {cell.fg, cell.bg}) {
        if (!colour) continue;
        ASSERT_EQ(colour->kind(), Colour::Kind::Indexed);
        EXPECT_GE(colour->index(), 16);
      }
    }
  }
}

TEST(NameBanner, SizesAndGradient) {
  const ArtGrid one = name_banner(dark, 1);
  EXPECT_EQ(one.width, 23);
  EXPECT_EQ(one.height, 4);
  const ArtGrid two = name_banner(dark, 2);
  EXPECT_EQ(two.width, 46);
  EXPECT_EQ(two.height, 7);
  EXPECT_EQ(name_banner(dark, 0).width, 23);
  // The leftmost lit pixel (0, 3) takes S0 times its row shade (1 − 0.3 × 3/7); the rightmost
  // column S2.
  EXPECT_EQ(one.at(0, 1), (ArtCell{U'▄', Colour::rgb(222, 204, 148), std::nullopt}));
  const ArtCell& right = one.at(22, 1);
  EXPECT_EQ(right.glyph, U'▄');
  EXPECT_EQ(right.fg, Colour::rgb(104, 130, 200));
  EXPECT_EQ(name_banner(light, 1).at(0, 1).fg, Colour::rgb(196, 127, 31));
  // The "l" stands taller than its neighbours: its first row lights the top cell row.
  EXPECT_TRUE(one.at(13, 0).glyph.has_value());
  EXPECT_FALSE(one.at(0, 0).glyph.has_value());
}

}  // namespace
}  // namespace ovla::app::views
