/*
 * Checks how colours are reduced to the 256-colour palette and how effective_theme picks and
 * caches the theme to draw with. The palette tests call rgb_to_palette directly; the others go
 * through a ThemeDrawCache and read the resulting theme. The last one counts log messages to tell
 * a fresh load from a cache hit. Where a cache is reused, each result is checked before the next
 * call.
 */
#include "app/theme/depth.hpp"

#include <gtest/gtest.h>

#include "app/theme/tests/log_capture.hpp"

namespace ovla::app::theme {
namespace {

using platform::tui::NamedColour;

TEST(RgbToPalette, PicksTheNearestCubeOrGreyEntry) {
  struct Case {
    Colour in;
    std::uint8_t index;
  };
  // Cube entries are 16 + 36r + 6g + b over the levels 0, 95, 135, 175, 215 and 255, and greys
  // from 232 up have level 8 + 10n. So #5f87af gives 16 + 36 + 12 + 3 = 67, and grey 128 gives 232
  // + 12 = 244.
  const Case cases[] = {
      {Colour::rgb(0, 0, 0), 16},          {Colour::rgb(255, 255, 255), 231},    {Colour::rgb(128, 128, 128), 244},
      {Colour::rgb(0x5f, 0x87, 0xaf), 67}, {Colour::rgb(0x10, 0x12, 0x16), 233}, {Colour::rgb(0xf5, 0xb9, 0x4a), 215},
  };
  for (const Case& c : cases) EXPECT_EQ(rgb_to_palette(c.in), Colour::indexed(c.index)) << int(c.index);
}

TEST(RgbToPalette, PassesOtherColoursAndHonoursExclusions) {
  for (Colour c : {Colour::reset(), Colour::named(NamedColour::Red), Colour::indexed(3)})
    EXPECT_EQ(rgb_to_palette(c), c);
  const Colour black = Colour::rgb(0, 0, 0);
  const Colour excluded[] = {Colour::indexed(16), Colour::rgb(1, 1, 1), Colour::named(NamedColour::Black)};
  EXPECT_NE(rgb_to_palette(black, excluded), Colour::indexed(16));
  // With 16 ruled out, grey level 8 is the closest entry left to black.
  EXPECT_EQ(rgb_to_palette(black, excluded), Colour::indexed(232));
}

TEST(EffectiveTheme, MapsOvlaDarkTo256ColoursKeepingSurfacesApart) {
  ThemeDrawCache cache;
  const Theme& t = effective_theme(cache, "ovla-dark", ColourDepth::Indexed256, UserThemes{});
  EXPECT_EQ(t.name, "ovla-dark");
  // Indexes 233 to 236 are the greys 18, 28, 38 and 48, one each for the first four surfaces; the
  // tinted one shares 236.
  EXPECT_EQ(t.background, Colour::indexed(233));
  EXPECT_EQ(t.background_panel, Colour::indexed(234));
  EXPECT_EQ(t.background_element, Colour::indexed(236));
  EXPECT_EQ(t.surface, Colour::indexed(235));
  EXPECT_EQ(t.surface_tinted, Colour::indexed(236));
  EXPECT_EQ(t.primary, Colour::indexed(215));
  EXPECT_EQ(t.source, ThemeSource::Builtin);
  for (Colour c : t.name_colours) EXPECT_EQ(c.kind(), Colour::Kind::Indexed);

  // Named colours that a theme already holds pass through unchanged.
  const Theme& system = effective_theme(cache, "system", ColourDepth::Indexed256, UserThemes{});
  EXPECT_EQ(system.primary, Colour::named(NamedColour::Yellow));
  EXPECT_TRUE(system.terminal_palette);
}

TEST(EffectiveTheme, UsesSystemAt16ColoursAndOvlaDarkForUnknownNames) {
  ThemeDrawCache cache;
  const Theme& ansi = effective_theme(cache, "ovla-light", ColourDepth::Ansi16, UserThemes{});
  EXPECT_EQ(ansi.name, "system");
  EXPECT_TRUE(ansi.terminal_palette);
  const Theme& unknown = effective_theme(cache, "no-such-theme", ColourDepth::Truecolor, UserThemes{});
  // The whole theme is compared, so its name must be "ovla-dark" and not the one asked for.
  EXPECT_EQ(unknown, theme_default_dark());
  const Theme& stock = effective_theme(cache, "nord", ColourDepth::Truecolor, UserThemes{});
  EXPECT_EQ(stock.name, "nord");
}

TEST(EffectiveTheme, ResolvesAgainOnlyWhenTheKeyChanges) {
  testing::LogCapture log;
  auto loads = [&] {
    std::size_t n = 0;
    for (const auto& e : log.sink().events()) n += e.message == "loading the theme";
    return n;
  };
  ThemeDrawCache cache;
  UserThemes user;
  EXPECT_EQ(cache.theme, theme_default_dark());
  effective_theme(cache, "ovla-dusk", ColourDepth::Truecolor, user);
  effective_theme(cache, "ovla-dusk", ColourDepth::Truecolor, user);
  EXPECT_EQ(loads(), 1u);
  EXPECT_TRUE(log.sink().contains("theme=\"ovla-dusk\" depth=Truecolor")) << log.sink().lines().front();
  effective_theme(cache, "ovla-dusk", ColourDepth::Indexed256, user);
  EXPECT_EQ(loads(), 2u);
  // Only the generation changes and the theme list stays empty, so the number alone must force a
  // reload.
  user.generation = 1;
  effective_theme(cache, "ovla-dusk", ColourDepth::Indexed256, user);
  EXPECT_EQ(loads(), 3u);
  effective_theme(cache, "ovla-dark", ColourDepth::Indexed256, user);
  EXPECT_EQ(loads(), 4u);
  EXPECT_EQ(log.sink().events().back().target, "ovla_app::theme");
}

}  // namespace
}  // namespace ovla::app::theme
