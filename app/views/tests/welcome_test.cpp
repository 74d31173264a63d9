/*
 * Checks the welcome screen from its parts up to whole frames: the choice of logo size and line
 * count, the text lines and the logo's colouring are called directly, then complete screens are
 * drawn and read back. The frame tests go through one helper that fills a fresh buffer and fresh
 * hit areas, so no frame sees what an earlier one left. Expected positions follow from one rule:
 * the border takes a cell on each side, and the logo, a blank row and the lines are centred as one
 * block in what is left. The tests change one state or theme step by step, so the order of their
 * assignments matters.
 */
#include "app/views/welcome.hpp"

#include <gtest/gtest.h>

#include "app/views/art_grids.hpp"
#include "app/views/tests/view_fixtures.hpp"
#include "app/views/tests/views_b_fixtures.hpp"
#include "platform/tui/buffer_text.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;
using C = WelcomeClass;

// One conversation is enough to leave the "No conversations yet" state, so the lines that tell how
// to choose and open a chat can appear.
AppState with_conversation() {
  AppState state = base_state();
  state.conversations.push_back(row(ConversationId::direct(alice)));
  return state;
}

// The sizes passed in are those inside the border: a pane of 100 x 30 gives 98 x 28.
TEST(WelcomeLayout, LargestClassThatFits) {
  struct Case {
    const char* name;
    std::uint16_t width, height;
    std::size_t lines;
    bool coloured;
    WelcomeLayout expected;
  };
  // Lines cost their count plus one blank row. The scale 2 logo above takes 24 rows: four lines
  // need 29, so at 28 rows one is dropped (24 + 4 = 28). With 25 rows even three lines are too
  // many, and the expected answer is a smaller logo with all three rather than scale 2 with fewer.
  // The word alone takes one row, so five rows hold 1 + 1 + 3 and three rows hold 1 + 1 + 1.
  const Case cases[] = {
      {"100x30 pane with colours: logo beside the wordmark", 98, 28, 4, true, {C::LogoBeside, 4}},
      {"89 cells wide: logo above, scale 2, lines dropped to three", 87, 28, 4, true, {C::LogoAboveScale2, 3}},
      {"logo above, scale 2, every line", 87, 29, 4, true, {C::LogoAboveScale2, 4}},
      {"scale 1 when scale 2 is too tall", 87, 25, 3, true, {C::LogoAboveScale1, 3}},
      {"neither logo above fits: small logo", 87, 22, 3, true, {C::SmallLogo, 3}},
      {"without colours: small logo", 98, 28, 4, false, {C::SmallLogo, 4}},
      {"narrow small logo", 15, 20, 4, false, {C::SmallLogo, 4}},
      {"five-row pane: the word with three lines", 60, 5, 4, false, {C::WordOnly, 3}},
      {"three rows: the word with what fits", 60, 3, 4, false, {C::WordOnly, 1}},
      {"nothing fits a tiny pane", 3, 1, 4, false, {C::WordOnly, 0}},
      {"no lines at all", 98, 13, 0, true, {C::LogoBeside, 0}},
  };
  // The case's name is printed on a failure, since all cases share this one check.
  for (const Case& c : cases) {
    EXPECT_EQ(welcome_layout(c.width, c.height, c.lines, c.coloured), c.expected) << c.name;
  }
}

TEST(WelcomeLines, WhatToDoNext) {
  using K = WelcomeLine::Kind;
  // The base state has no conversations, so the demo text is followed by the empty-list text, and
  // the key lines for choosing and opening a chat are absent.
  AppState demo = base_state();
  demo.signal_backend = false;
  EXPECT_EQ(welcome_lines(demo, true), (std::vector<WelcomeLine>{
                                           {K::Plain, "demo · fake contacts, nothing is sent", ""},
                                           {K::Plain, "No conversations yet", ""},
                                           {K::Keys, "ctrl+p", "command palette"},
                                           {K::Keys, "f1", "keybindings"},
                                       }));
  // A pending snapshot wins over the conversation already in the list: only the loading text and
  // the two general keys are expected.
  AppState loading = with_conversation();
  loading.snapshot_pending = true;
  EXPECT_EQ(welcome_lines(loading, true), (std::vector<WelcomeLine>{
                                              {K::Plain, "Loading…", ""},
                                              {K::Keys, "ctrl+p", "command palette"},
                                              {K::Keys, "f1", "keybindings"},
                                          }));
  AppState ready = with_conversation();
  const auto lines = welcome_lines(ready, true);
  // Stops the test here when the count is wrong, because the next checks index into the vector.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].label, "choose a chat");
  EXPECT_EQ(lines[1].label, "open it, or click one");
  ready.settings.mouse = false;
  EXPECT_EQ(welcome_lines(ready, true)[1].label, "open it");
  // The list hidden: no "open it".
  EXPECT_EQ(welcome_lines(ready, false).size(), 3u);
  // A key line without a bound key is left out.
  ready.bindings.clear();
  // In this state all the lines are key lines, so without bindings nothing remains, not even a
  // heading or a blank entry.
  EXPECT_TRUE(welcome_lines(ready, false).empty());

  AppState update = with_conversation();
  update.settings.update_checks = true;
  update.update_state.checks_allowed = true;
  update.update_state.to_announce = Release{Version{9, 1, 0}, 0};
  // The notice comes before the key lines.
  EXPECT_EQ(welcome_lines(update, false)[0], (WelcomeLine{K::Notice, "ovla 9.1.0 is available", ""}));
  update.signal_backend = false;
  // With the demo backend a key line is already second, so just one line of text stands before the
  // keys: the notice and the demo text do not both appear there.
  EXPECT_EQ(welcome_lines(update, false)[1].kind, K::Keys);
}

// A colouring needs a background with known red, green and blue values and a terminal with more
// than 16 colours. Where either is lacking the function returns no value, which is what rules out
// the large logo.
TEST(WelcomeColouring, ByDepthThemeAndBackground) {
  AppState state = base_state();
  theme::Theme theme = theme::theme_default_dark();  // background #101216
  auto colouring = logo_colouring(state, theme);
  ASSERT_TRUE(colouring);
  EXPECT_FALSE(colouring->light);
  EXPECT_FALSE(colouring->palette_256);
  EXPECT_EQ(colouring->background, (ArtRgb{0x10, 0x12, 0x16}));

  // Index 231 is the last entry of the 6 x 6 x 6 cube: 16 + 36 * 5 + 6 * 5 + 5. An indexed
  // background also turns on the 256-colour form, although the depth has not been changed.
  theme.background = tui::Colour::indexed(231);  // white of the cube
  colouring = logo_colouring(state, theme);
  ASSERT_TRUE(colouring);
  EXPECT_TRUE(colouring->light);
  EXPECT_TRUE(colouring->palette_256);
  EXPECT_EQ(colouring->background, (ArtRgb{255, 255, 255}));
  // The grey ramp starts at index 232 with level 8 and rises by 10: 8 + 10 * (240 - 232) = 88.
  theme.background = tui::Colour::indexed(240);
  EXPECT_EQ(logo_colouring(state, theme)->background, (ArtRgb{88, 88, 88}));

  // The first 16 indices are set by the terminal's own configuration, so they have no fixed value
  // to blend the logo with.
  theme.background = tui::Colour::indexed(7);
  EXPECT_FALSE(logo_colouring(state, theme));
  // An RGB background again, so that the refusals below come from the depth, the setting or the
  // theme flag and not from the index 7 above.
  theme.background = tui::Colour::rgb(240, 240, 240);
  state.colour_depth = theme::ColourDepth::Indexed256;
  EXPECT_TRUE(logo_colouring(state, theme)->palette_256);
  state.colour_depth = theme::ColourDepth::Ansi16;
  EXPECT_FALSE(logo_colouring(state, theme));
  // The depth goes back to true colour, which leaves the user's 16-colour setting as the sole
  // reason for the next refusal.
  state.colour_depth = theme::ColourDepth::Truecolor;
  state.settings.colours = ColourMode::Colours16;
  EXPECT_FALSE(logo_colouring(state, theme));
  // The setting is put back for the same reason: now the terminal palette flag alone decides.
  state.settings.colours = ColourMode::Auto;
  theme.terminal_palette = true;
  EXPECT_FALSE(logo_colouring(state, theme));
}

// What one drawn frame leaves behind: the cells, and the hit areas that report whether the logo is
// moving.
struct WelcomeFrame {
  tui::Buffer buffer;
  HitAreas hits;
};

// Draws one frame with the messages pane focused. The buffer runs from the origin to the pane's
// far corner, so a pane at (10, 2) of 20 x 12 gets a buffer of 30 x 14 whose cells above and to
// the left show any drawing outside the pane.
WelcomeFrame draw(const AppState& state, const theme::Theme& theme, tui::Rect pane, std::optional<double> phase,
                  bool list_drawn = true) {
  WelcomeFrame out{tui::Buffer::empty({0, 0, static_cast<std::uint16_t>(pane.x + pane.width),
                                       static_cast<std::uint16_t>(pane.y + pane.height)}),
                   {}};
  // Must be set before the screen is drawn: the presence of a list area is how the screen learns
  // that the list is shown and that the "open it" line makes sense.
  if (list_drawn) out.hits.conversation_list_area = tui::Rect{0, 0, 1, 1};
  // The context holds the theme by reference, so the caller's theme has to outlive this call.
  ViewContext context = context_at(theme);
  context.animation_phase = phase;
  welcome_screen(out.buffer, pane, state, context, Pane::Messages, out.hits);
  return out;
}

TEST(WelcomeScreen, SmallLogoAt80x24) {
  AppState state = with_conversation();
  state.colour_depth = theme::ColourDepth::Ansi16;  // 16 colours: no large logo
  const theme::Theme theme = named_theme();
  const WelcomeFrame drawn = draw(state, theme, {0, 0, 80, 24}, 1.0);
  const std::vector<std::string> rows = trimmed_rows(drawn.buffer);
  // Inner 78 x 22, four lines: the block of 8 + 5 rows starts at row 1 + 4; the box of 53 at 13.
  EXPECT_EQ(rows[5], "│" + std::string(15, ' ') + "▄█▄" + std::string(60, ' ') + "│");
  // The text starts at column 1 + 15 + 3 + 6 = 25, three cells right of the logo's widest row
  // (columns 13 to 21). The tagline is 41 cells wide, which gives the box its 9 + 3 + 41 = 53.
  EXPECT_EQ(rows[8], "│" + std::string(15, ' ') + "███      ovla" + std::string(50, ' ') + "│");
  EXPECT_EQ(rows[9], "│" + std::string(15, ' ') + "███      unofficial Signal client for the terminal" +
                         std::string(13, ' ') + "│");
  EXPECT_EQ(rows[10], "│" + std::string(14, ' ') + "█████     v0.1.7" + std::string(48, ' ') + "│");
  EXPECT_EQ(rows[12], "│" + std::string(12, ' ') + "▄▄▄▄▄▄▄▄▄" + std::string(57, ' ') + "│");
  // The key table, centred as a whole: keys right-aligned in the widest key's width.
  const std::vector<std::pair<int, std::string>> labels = {
      {14, "  choose a chat"}, {15, "  open it, or click one"}, {16, "  command palette"}, {17, "  keybindings"}};
  std::optional<std::size_t> column;
  for (const auto& [y, label] : labels) {
    const std::size_t at = rows[y].find(label);
    ASSERT_NE(at, std::string::npos) << rows[y];
    // Compares cells, not the byte offset from find: the border and the arrows take three bytes
    // each but one cell, so equal columns have different offsets.
    const std::size_t cells = tui::text_width(rows[y].substr(0, at));
    if (column) {
      EXPECT_EQ(cells, *column) << rows[y];
    }
    column = cells;
  }
  // Keys right-aligned against the labels.
  EXPECT_NE(rows[16].find("ctrl+p  command palette"), std::string::npos);
  // A phase was passed in, yet nothing is reported as animating, because the small logo has no
  // moving scene.
  EXPECT_FALSE(drawn.hits.welcome_animating);
  // The border in the focused colour; "ovla" in primary, bold.
  EXPECT_EQ(tui::style_runs(drawn.buffer, 0), "0-79 fg=cyan bg=reset");
  EXPECT_NE(tui::style_runs(drawn.buffer, 8).find("25-28 fg=yellow bg=reset +bold"), std::string::npos);
}

TEST(WelcomeScreen, LargeLogoBesideTheWordmarkAt100x30) {
  AppState state = with_conversation();
  const theme::Theme theme = theme::theme_default_dark();
  const WelcomeFrame drawn = draw(state, theme, {0, 0, 100, 30}, 2.0);
  EXPECT_TRUE(drawn.hits.welcome_animating);
  // Inner 98 x 28 with four lines: block 13 + 5 rows from row 1 + 5, box 90 wide from column 5.
  const std::vector<std::string> rows = trimmed_rows(drawn.buffer);
  EXPECT_NE(rows[15].find("unofficial Signal client for the terminal"), std::string::npos);
  EXPECT_NE(rows[16].find("v0.1.7"), std::string::npos);
  // The scene at (5, 6) is the scene of the frame's phase.
  const ArtGrid scene = welcome_scene(*logo_colouring(state, theme), 2.0);
  // The scene is blitted alone into an empty buffer of the same size, then compared cell by cell,
  // colours included, over its 40 columns and 13 rows. The assertion stops at the first difference
  // instead of reporting up to 520.
  auto expected = tui::Buffer::empty(drawn.buffer.area());
  art_blit(expected, {1, 1, 98, 28}, 5, 6, scene, theme.background);
  for (std::uint16_t y = 6; y < 19; ++y) {
    for (std::uint16_t x = 5; x < 45; ++x) {
      ASSERT_EQ(*drawn.buffer.cell({x, y}), *expected.cell({x, y})) << x << "," << y;
    }
  }
  // Lines below the content box.
  EXPECT_NE(rows[20].find("choose a chat"), std::string::npos);
  EXPECT_NE(rows[23].find("keybindings"), std::string::npos);

  // Without an animation phase the still frame (phase 0.35) is drawn and nothing animates.
  const WelcomeFrame still = draw(state, theme, {0, 0, 100, 30}, std::nullopt);
  // The event loop gets no request for further frames when motion is reduced, even though the
  // large logo is on screen.
  EXPECT_FALSE(still.hits.welcome_animating);
  auto still_expected = tui::Buffer::empty(drawn.buffer.area());
  art_blit(still_expected, {1, 1, 98, 28}, 5, 6, welcome_scene(*logo_colouring(state, theme), 0.35), theme.background);
  EXPECT_EQ(*still.buffer.cell({20, 8}), *still_expected.cell({20, 8}));
}

TEST(WelcomeScreen, LogoAboveAt89Columns) {
  AppState state = with_conversation();
  const theme::Theme theme = theme::theme_default_dark();
  const WelcomeFrame drawn = draw(state, theme, {0, 0, 89, 31}, 1.0);
  // Inner 87 x 29: scale 2 with four lines; block 24 + 5 = 29 rows from row 1.
  const std::vector<std::string> rows = trimmed_rows(drawn.buffer);
  // The tagline starts at cell 1 + (87 - 41) / 2 = 24; find counts bytes, and the border's two
  // extra bytes make that 26.
  EXPECT_EQ(rows[23].find("unofficial"), std::size_t(1 + (87 - 41) / 2) + 2);  // "│" is 3 bytes
  EXPECT_NE(rows[24].find("v0.1.7"), std::string::npos);
  EXPECT_NE(rows[29].find("keybindings"), std::string::npos);
  EXPECT_TRUE(drawn.hits.welcome_animating);
}

// A pane narrower than a line wraps it at words: no word is cut. Key lines keep their table, the
// labels wrapped beside the keys, or below them when a label's word has no room there.
TEST(WelcomeScreen, NarrowPanesWrapTheLinesAtWords) {
  AppState state = with_conversation();
  // The demo backend adds a plain line that is long enough to wrap.
  state.signal_backend = false;
  state.colour_depth = theme::ColourDepth::Ansi16;
  const theme::Theme theme = named_theme();
  struct Case {
    const char* name;
    std::uint16_t width;
    std::size_t first;              // the first row of the lines
    std::vector<std::string> rows;  // the rows of the lines, without the borders
  };
  // The widest key text has 18 cells and the gap 2. Inside 30 columns that leaves 8, too few for
  // "keybindings" (11), so all labels go below their keys, even those that would fit. Inside 34
  // columns 12 are left and labels wrap beside the keys. The first row follows from the centring:
  // with 8 rows of lines the block has 8 + 1 + 8 = 17 of 28 rows, so it starts at 1 + 5 = 6 and
  // the lines at 6 + 9 = 15.
  const Case cases[] = {
      {"30 columns: labels below their keys",
       30,
       15,
       {"   demo · fake contacts,    ", "      nothing is sent       ", "     alt+↑↓/alt+j/alt+k     ",
        "       choose a chat        ", "     ctrl+p                 ", "       command palette      ",
        "     f1                     ", "       keybindings          "}},
      {"34 columns: labels wrapped beside their keys",
       34,
       16,
       {"demo · fake contacts, nothing is", "              sent              ", "alt+↑↓/alt+j/alt+k  choose a    ",
        "                    chat        ", "            ctrl+p  command     ", "                    palette     ",
        "                f1  keybindings "}},
      {"40 columns: a row a line",
       40,
       17,
       {"demo · fake contacts, nothing is sent ", " alt+↑↓/alt+j/alt+k  choose a chat    ",
        "             ctrl+p  command palette  ", "                 f1  keybindings      "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WelcomeFrame drawn = draw(state, theme, {0, 0, c.width, 30}, std::nullopt, false);
    const std::vector<std::string> rows = trimmed_rows(drawn.buffer);
    for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(rows[c.first + i], "│" + c.rows[i] + "│");
    // The row after the last expected one must be blank, which catches a line too many.
    EXPECT_EQ(rows[c.first + c.rows.size()], "│" + std::string(c.width - 2, ' ') + "│");
  }
  // A pane too short for every row keeps whole lines only: never a wrapped line's first rows alone.
  const WelcomeFrame low = draw(state, theme, {0, 0, 30, 9}, std::nullopt, false);
  // Seven rows inside: the word and a blank leave five. The first two lines take two rows each;
  // the third would need two more and only one is left, so it is dropped whole and that row stays
  // blank.
  EXPECT_EQ(trimmed_rows(low.buffer), (std::vector<std::string>{
                                          "╭────────────────────────────╮",
                                          "│            ovla            │",
                                          "│                            │",
                                          "│   demo · fake contacts,    │",
                                          "│      nothing is sent       │",
                                          "│     alt+↑↓/alt+j/alt+k     │",
                                          "│       choose a chat        │",
                                          "│                            │",
                                          "╰────────────────────────────╯",
                                      }));
}

TEST(WelcomeScreen, EdgeSizes) {
  AppState state = with_conversation();
  const theme::Theme theme = named_theme();
  // A pane 7 rows high: the word and three lines.
  WelcomeFrame drawn = draw(state, theme, {0, 0, 60, 7}, std::nullopt);
  std::vector<std::string> rows = trimmed_rows(drawn.buffer);
  EXPECT_NE(rows[1].find("ovla"), std::string::npos);
  EXPECT_NE(rows[3].find("choose a chat"), std::string::npos);
  EXPECT_NE(rows[5].find("command palette"), std::string::npos);
  // Lines are dropped from the end: inside are five rows, which hold the word, a blank and the
  // first three of four lines.
  EXPECT_EQ(rows[5].find("keybindings"), std::string::npos);
  // A pane of 6 x 3: the word alone, cut at nothing.
  drawn = draw(state, theme, {0, 0, 6, 3}, std::nullopt);
  EXPECT_EQ(trimmed_rows(drawn.buffer), (std::vector<std::string>{"╭────╮", "│ovla│", "╰────╯"}));
  // Narrower than the word: the word cut at the edge.
  drawn = draw(state, theme, {0, 0, 5, 3}, std::nullopt);
  EXPECT_EQ(trimmed_rows(drawn.buffer), (std::vector<std::string>{"╭───╮", "│ovl│", "╰───╯"}));
  // A pane at an offset keeps everything inside it.
  drawn = draw(state, theme, {10, 2, 20, 12}, std::nullopt);
  for (std::uint16_t y = 0; y < 2; ++y) EXPECT_EQ(trimmed(tui::row_text(drawn.buffer, y)), "");
}

}  // namespace
}  // namespace ovla::app::views
