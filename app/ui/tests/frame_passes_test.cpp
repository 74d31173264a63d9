/*
 * Checks the passes that adapt emoji in a frame already drawn into cells. Text is written into a
 * small buffer, the passes change its row in place, and the frame is read back as text. Because
 * the layout is settled by then, a replacement has to fit the cells its symbol took. Other tests
 * cover styles, cells with a forced width, reading back wide symbols, and the rule that plain
 * cells need no emoji work.
 */
#include "app/ui/emoji/frame_passes.hpp"

#include <gtest/gtest.h>

#include "app/ui/emoji/modes.hpp"
#include "app/ui/text/frame_text.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/width.hpp"

namespace ovla::app::ui {
namespace {

using platform::tui::Buffer;
using platform::tui::Colour;
using platform::tui::Modifier;
using platform::tui::Rect;
using platform::tui::Style;

class EmojiFramePasses : public ::testing::Test {
 protected:
  // Draws one row, runs the substitution and then the flag pass on the same cells, and returns the
  // row with its trailing blanks and a newline.
  static std::string drawn(std::string_view text, std::uint8_t mode, std::uint16_t width = 8) {
    Buffer buffer = Buffer::empty(Rect{0, 0, width, 1});
    buffer.set_string(0, 0, text, Style{});
    emoji_substitution_row(buffer.row_cells(0), mode);
    flag_letter_row(buffer.row_cells(0), mode);
    return frame_text(buffer);
  }
};

TEST_F(EmojiFramePasses, SubstituteWithinTheCellsTheSymbolTook) {
  struct Case {
    std::string_view text;
    std::uint8_t mode;
    std::string_view frame;
  };
  // The blanks at the end show that nothing shifted. The thumb takes two cells and "x" one, so
  // five of the eight remain blank, with the skin tone as without it. U+270C was drawn in one
  // cell, so "x" is followed by six.
  const Case cases[] = {
      {"\U0001F44D\U0001F3FDx", emoji_mode_compatible, "\U0001F44Dx     \n"},
      // Only the first member of a family fits the two cells.
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467x", emoji_mode_compatible, "\U0001F468x     \n"},
      {"\u270Cx", emoji_mode_compatible, "\u262Ex      \n"},
      // With its selector the hand is two cells wide: it doesn't fit the one cell it had.
      {"\u270Cx", emoji_mode_full, " x      \n"},
      {"\U0001F1F7\U0001F1F4x", emoji_mode_compatible, "ROx     \n"},
      // Adjacent flags: the second becomes letters in mode 0, both stay in mode 2.
      {"\U0001F1F7\U0001F1F4\U0001F1FA\U0001F1F8", emoji_mode_full, "\U0001F1F7\U0001F1F4US    \n"},
      {"\U0001F1F7\U0001F1F4\U0001F1FA\U0001F1F8", emoji_mode_full_plain,
       "\U0001F1F7\U0001F1F4\U0001F1FA\U0001F1F8    \n"},
      {"plain", emoji_mode_compatible, "plain   \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(drawn(c.text, c.mode), c.frame) << c.text << " mode " << int(c.mode);
}

TEST_F(EmojiFramePasses, KeepTheReplacedCellsStyle) {
  Buffer buffer = Buffer::empty(Rect{0, 0, 4, 1});
  const Style style = Style{}.fg(Colour::rgb(1, 2, 3)).bg(Colour::indexed(4)).add(Modifier::Bold);
  buffer.set_string(0, 0, "\U0001F1F7\U0001F1F4", style);
  emoji_substitution_row(buffer.row_cells(0), emoji_mode_compatible);
  // Covers both cells of the flag: the second was hidden under the wide symbol and now shows a
  // letter of its own, so it needs the style as well.
  for (std::uint16_t x = 0; x < 2; ++x) {
    const auto* cell = buffer.cell({x, 0});
    EXPECT_EQ(cell->fg, Colour::rgb(1, 2, 3));
    EXPECT_EQ(cell->bg, Colour::indexed(4));
    EXPECT_TRUE(platform::tui::contains(cell->modifiers, Modifier::Bold));
  }
  EXPECT_EQ(buffer.cell({1, 0})->symbol, "O");
}

TEST_F(EmojiFramePasses, LeaveForcedWidthCellsAlone) {
  Buffer buffer = Buffer::empty(Rect{0, 0, 4, 1});
  buffer.set_string(0, 0, "\u270C", Style{});
  // The same character in the same mode becomes U+262E in the table above; the forced width alone
  // makes the difference.
  buffer.cell({0, 0})->forced_width = 1;
  emoji_substitution_row(buffer.row_cells(0), emoji_mode_compatible);
  EXPECT_EQ(buffer.cell({0, 0})->symbol, "\u270C");
}

// U+65E5 covers cells 0 and 1 and "a" sits in cell 2, so no blank may appear between them. A
// buffer without rows gives no newline either.
TEST(FrameText, SkipsTheCellsAWideSymbolCovers) {
  Buffer buffer = Buffer::empty(Rect{0, 0, 3, 1});
  buffer.set_string(0, 0, "\u65E5", Style{});
  buffer.set_string(2, 0, "a", Style{});
  EXPECT_EQ(frame_text(buffer), "\u65E5a\n");
  EXPECT_EQ(frame_text(Buffer::empty(Rect{0, 0, 0, 0})), "");
}

}  // namespace
}  // namespace ovla::app::ui

namespace ovla::app::ui {
namespace {

// The emoji passes skip the rows a buffer knows to be plain: no cell the buffer calls plain may
// need anything from them, in any mode.
TEST(EmojiFramePassesRows, PlainCellsNeedNothingFromThem) {
  std::string needing;
  // Tries each character below U+10000 from the space on, alone in a cell; surrogates are left out
  // because UTF-8 can't encode them.
  for (char32_t c = 0x20; c < 0x10000; ++c) {
    if (c >= 0xD800 && c < 0xE000) continue;
    platform::tui::Cell cell;
    platform::text::append_utf8(cell.symbol, c);
    if (!platform::tui::cell_plain(cell)) continue;
    // A plain cell must be one column wide by the cell's own measure and by the text's, since a
    // skipped row gets no correction.
    bool needs = platform::tui::cell_width(cell) != 1 || platform::text::display_width(cell.symbol) != 1;
    for (std::uint8_t mode : {emoji_mode_full, emoji_mode_compatible, emoji_mode_full_plain}) {
      needs = needs || emoji_needs_substitute(cell.symbol, mode);
    }
    // Collects the offenders for a single failure message and stops adding at about 200 bytes to
    // keep it readable.
    if (needs && needing.size() < 200) needing += cell.symbol + " ";
  }
  EXPECT_EQ(needing, "");
}

}  // namespace
}  // namespace ovla::app::ui
