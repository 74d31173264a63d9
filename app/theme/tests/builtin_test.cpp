/*
 * Checks the built-in themes: the order of the list, which entry uses the terminal's palette, a
 * few sample colours, and that repeated calls share one storage. The default dark theme must equal
 * the first entry, so moving that entry breaks both tests.
 */
#include "app/theme/theme.hpp"

#include <gtest/gtest.h>

namespace ovla::app::theme {
namespace {

TEST(BuiltinThemes, HoldsTheFourThemesInOrder) {
  const auto themes = builtin_themes();
  ASSERT_EQ(themes.size(), 4u);
  EXPECT_EQ(themes[0].name, "ovla-dark");
  EXPECT_EQ(themes[1].name, "ovla-dusk");
  EXPECT_EQ(themes[2].name, "ovla-light");
  EXPECT_EQ(themes[3].name, "system");
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(themes[i].terminal_palette);
  EXPECT_TRUE(themes[3].terminal_palette);
  for (const Theme& t : themes) EXPECT_EQ(t.source, ThemeSource::Builtin);
  EXPECT_EQ(themes[2].border_active, Colour::rgb(0xa8, 0x65, 0x0a));
  EXPECT_EQ(themes[1].info, Colour::rgb(0xf5, 0xc2, 0x6b));
  EXPECT_EQ(themes[3].background_element, Colour::named(platform::tui::NamedColour::DarkGray));
  EXPECT_EQ(themes[3].name_colours[7], Colour::named(platform::tui::NamedColour::LightBlue));
  EXPECT_EQ(builtin_themes().data(), themes.data());  // built once
}

TEST(BuiltinThemes, DefaultDarkIsACopyOfTheFirst) {
  const Theme dark = theme_default_dark();
  EXPECT_EQ(dark, builtin_themes()[0]);
  EXPECT_EQ(dark.source, ThemeSource::Builtin);
  EXPECT_FALSE(dark.terminal_palette);
  // Only the source differs here, so this shows that theme equality includes where a theme came
  // from.
  Theme other = dark;
  other.source = ThemeSource::User;
  EXPECT_NE(other, dark);
}

}  // namespace
}  // namespace ovla::app::theme
