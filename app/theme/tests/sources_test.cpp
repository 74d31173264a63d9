/*
 * Checks how themes from three origins are loaded and merged. The load tests pass user_themes_load
 * directory entries made in memory, then look at the returned problems and at the UserThemes it
 * fills. The lookup and list tests first load user files that share names with other themes,
 * because replacing by name is what they check. The last test goes through the stock themes and
 * compares them with the table of documents they come from.
 */
#include "app/theme/sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/theme/stock_documents.hpp"
#include "app/theme/tests/log_capture.hpp"

namespace ovla::app::theme {
namespace {

// Each role has a single colour, so a file with this text gives one theme and no "-light" one.
constexpr std::string_view plain = R"({"theme": {"background": "#101216", "text": "#e6e6e6", "primary": "#f5b94a"}})";
// Background and text differ between dark and light, so x.json with this text gives both "x" and
// "x-light".
constexpr std::string_view two_variants =
    R"({"theme": {"background": {"dark": "#000000", "light": "#ffffff"}, "text": {"dark": "#ffffff", "light": "#000000"}, "primary": "#ff8800"}})";

ThemeFileEntry file(std::string name, std::string_view text) { return {std::move(name), std::string(text)}; }
// An entry that holds an error in place of its text; the load reports it as "name: error".
ThemeFileEntry unreadable(std::string name, std::string error) {
  return {std::move(name), std::unexpected(std::move(error))};
}

std::vector<std::string> names(const std::vector<Theme>& themes) {
  std::vector<std::string> out;
  for (const Theme& t : themes) out.push_back(t.name);
  return out;
}

using Names = std::vector<std::string>;

// The nine entries are out of order on purpose: problems and themes are both expected sorted by
// name. Four files give a problem and two give themes. The other three, readme.txt, .json and
// Theme.JSON, hold a broken "{" and yet report nothing, which shows that they are passed over by
// name before any parsing.
TEST(UserThemesLoad, LoadsThemeFilesAndReportsProblemsInFileOrder) {
  UserThemes user;
  user.generation = 4;
  const ThemeFileEntry entries[] = {
      file("b.json", "{oops"),
      file("system.json", plain),
      file("zeta.json", plain),
      file("readme.txt", "{"),
      file(".json", "{"),
      file("Theme.JSON", "{"),
      unreadable("c.json", "permission denied"),
      file("a.json", R"({"theme": {}})"),
      file("x.json", two_variants),
  };
  const auto problems = user_themes_load(entries, user);
  ASSERT_EQ(problems.size(), 4u);
  EXPECT_EQ(problems[0], "a.json: background: not set (ovla needs it)");
  EXPECT_TRUE(problems[1].starts_with("b.json: not valid JSON: ")) << problems[1];
  EXPECT_EQ(problems[2], "c.json: permission denied");
  EXPECT_EQ(problems[3], "system.json: the system theme can't be replaced; rename the file");
  EXPECT_EQ(names(user.themes), (Names{"x", "x-light", "zeta"}));
  for (const Theme& t : user.themes) EXPECT_EQ(t.source, ThemeSource::User);
  // One step for the whole load, from 4 to 5, however many files it read.
  EXPECT_EQ(user.generation, 5u);
}

// Each load replaces the themes of the one before, so the empty second load removes "old". The
// generation still goes from 0 over 1 to 2.
TEST(UserThemesLoad, AnEmptyDirectoryStillBumpsTheGeneration) {
  UserThemes user;
  const ThemeFileEntry one[] = {file("old.json", plain)};
  user_themes_load(one, user);
  EXPECT_TRUE(user_themes_load({}, user).empty());
  EXPECT_TRUE(user.themes.empty());
  EXPECT_EQ(user.generation, 2u);
}

// x.json would give "x" and "x-light", but x-light.json claims the second name and adds its own
// light variant, "x-light-light".
TEST(UserThemesLoad, ALightFileTakesThePlaceOfTheLightVariant) {
  UserThemes user;
  const ThemeFileEntry both[] = {file("x-light.json", two_variants), file("x.json", two_variants)};
  EXPECT_TRUE(user_themes_load(both, user).empty());
  EXPECT_EQ(names(user.themes), (Names{"x", "x-light", "x-light-light"}));
  // x-light comes from its own file: its dark variant, a black background.
  EXPECT_EQ(user.themes[1].background, Colour::rgb(0, 0, 0));

  // A file that fails to load still claims its name: x.json gives no "x-light" here, so the list
  // holds just "x" beside the reported problem.
  const ThemeFileEntry broken_light[] = {file("x.json", two_variants), file("x-light.json", "not json")};
  const auto problems = user_themes_load(broken_light, user);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].starts_with("x-light.json: ")) << problems[0];
  EXPECT_EQ(names(user.themes), (Names{"x"}));
}

// Replacing goes by exact name. A user's "dracula" leaves the stock "dracula-light" reachable,
// "Nord" doesn't find "nord", and an unknown name gives a null pointer instead of a fallback
// theme.
TEST(ThemeLookup, UserFilesFirstThenBuiltinsThenStock) {
  UserThemes user;
  const ThemeFileEntry entries[] = {file("dracula.json", plain), file("ovla-dark.json", plain)};
  user_themes_load(entries, user);

  EXPECT_EQ(theme_lookup("dracula", user)->source, ThemeSource::User);
  EXPECT_EQ(theme_lookup("ovla-dark", user)->source, ThemeSource::User);
  EXPECT_EQ(theme_lookup("ovla-dusk", user)->source, ThemeSource::Builtin);
  EXPECT_EQ(theme_lookup("nord", user)->source, ThemeSource::Stock);
  EXPECT_EQ(theme_lookup("dracula-light", user)->source, ThemeSource::Stock);
  EXPECT_EQ(theme_lookup("system", user)->terminal_palette, true);
  EXPECT_EQ(theme_lookup("no-such-theme", user), nullptr);
  EXPECT_EQ(theme_lookup("Nord", user), nullptr);
}

TEST(ThemeList, ListsBuiltinsUserThemesAndStockWithoutReplacedNames) {
  UserThemes user;
  const ThemeFileEntry entries[] = {file("dracula.json", plain), file("ovla-dark.json", plain)};
  user_themes_load(entries, user);
  const auto list = theme_list(user);
  std::vector<std::string> listed;
  for (const Theme* t : list) listed.push_back(t->name);
  // An ASSERT, because the next check takes an iterator six places into the list.
  ASSERT_GE(listed.size(), 6u);
  EXPECT_EQ(Names(listed.begin(), listed.begin() + 6),
            (Names{"ovla-dusk", "ovla-light", "system", "dracula", "ovla-dark", "aura"}));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "dracula"), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "dracula-light"), 1);
  // Three builtins remain once "ovla-dark" is replaced, two themes are the user's, and the stock
  // themes lose "dracula".
  EXPECT_EQ(listed.size(), 3 + 2 + stock_themes().size() - 1);
}

TEST(StockThemes, EveryDocumentLoadsWithoutAWarning) {
  // Must exist before stock_themes() is called, or warnings logged during that call would miss the
  // sink.
  testing::LogCapture log;
  const auto stock = stock_themes();
  ASSERT_EQ(STOCK_DOCUMENTS.size(), 33u);
  EXPECT_EQ(STOCK_DOCUMENTS.front().name, "aura");
  EXPECT_EQ(STOCK_DOCUMENTS.back().name, "zenburn");
  for (const auto& event : log.sink().events()) EXPECT_NE(event.level, platform::log::Level::Warn) << event.line;
  // The dark variants in table order, then the light ones.
  ASSERT_GT(stock.size(), 33u);
  // The loop indexes both tables up to 32, so the size checks above are ASSERTs that end the test
  // early.
  for (std::size_t i = 0; i < 33; ++i) {
    EXPECT_EQ(stock[i].name, STOCK_DOCUMENTS[i].name);
    EXPECT_EQ(stock[i].source, ThemeSource::Stock);
  }
  // Documents whose light variant adds nothing give only the dark one.
  for (std::size_t i = 33; i < stock.size(); ++i) {
    // Six is the length of "-light", so "x-light" gives "x".
    const std::string dark = stock[i].name.substr(0, stock[i].name.size() - 6);
    EXPECT_EQ(stock[i].name, dark + "-light");
    // The search covers the first 33 themes; a miss returns the end of that part, which is
    // stock.begin() + 33.
    EXPECT_NE(std::ranges::find(stock.subspan(0, 33), dark, &Theme::name), stock.begin() + 33) << dark;
  }
}

}  // namespace
}  // namespace ovla::app::theme
