/*
 * Renders blocks, paragraphs and Clear into small buffers and checks the cells, with no terminal
 * involved. Symbols are compared row by row, and styles as runs of columns that share one style.
 * The expected values pin down the geometry: what borders, titles and padding take away, and where
 * text is cut.
 */
#include "platform/tui/block.hpp"
#include "platform/tui/buffer_text.hpp"
#include "platform/tui/frame.hpp"
#include "platform/tui/paragraph.hpp"
#include "platform/tui/testing.hpp"

#include <gtest/gtest.h>

namespace platform::tui {
namespace {

using testing::rows_are;

// The added spaces count towards the width: "Chat" takes six cells of the border.
Block titled(std::string title) {
  Block block = Block::bordered();
  block.title = Line(" " + title + " ");
  return block;
}

TEST(BlockTest, BordersAndTitles) {
  struct Case {
    const char* name;
    std::uint16_t width;
    std::string title;
    std::vector<std::string> rows;
  };
  // The corners take two cells. At width 6 four are left: " Cha" fills them, while " 日" takes
  // three and 本 needs two more, so it is dropped whole and the line fills the gap.
  const Case cases[] = {
      {"title fits", 10, "Chat", {"╭ Chat ──╮", "│        │", "╰────────╯"}},
      {"title exactly fills the border", 8, "Chat", {"╭ Chat ╮", "│      │", "╰──────╯"}},
      {"title cut before the corner", 6, "Chat", {"╭ Cha╮", "│    │", "╰────╯"}},
      {"wide title cut whole", 6, "日本", {"╭ 日─╮", "│    │", "╰────╯"}},
      {"two cells", 2, "x", {"╭╮", "││", "╰╯"}},
  };
  for (const Case& c : cases) {
    Buffer buffer = Buffer::empty(Rect{0, 0, c.width, 3});
    titled(c.title).render(buffer.area(), buffer);
    EXPECT_TRUE(rows_are(buffer, c.rows)) << c.name;
  }
}

TEST(BlockTest, StylesAndInnerArea) {
  Block block = titled("T");
  block.border_style = Style{}.fg(Colour::named(NamedColour::Blue));
  block.style = Style{}.bg(Colour::named(NamedColour::Black));
  block.title->spans[0].style = Style{}.fg(Colour::named(NamedColour::Red)).add(Modifier::Bold);
  block.padding = Padding{1, 2, 0, 1};

  const Rect area{1, 1, 8, 5};
  // The border shrinks the area to {2, 2, 6, 3}; padding then takes 1 on the left, 2 on the right
  // and 1 at the bottom.
  EXPECT_EQ(block.inner(area), (Rect{3, 2, 3, 2}));
  Buffer buffer = Buffer::empty(Rect{0, 0, 10, 7});
  block.render(area, buffer);
  // The title sets no background, so the block's black shows through, and columns 0 and 9 lie
  // outside the area.
  EXPECT_EQ(style_runs(buffer, 1),
            "0-0 default | 1-1 fg=blue bg=black | 2-4 fg=red bg=black +bold | 5-8 fg=blue bg=black | 9-9 default");
  EXPECT_EQ(style_runs(buffer, 2),
            "0-0 default | 1-1 fg=blue bg=black | 2-7 fg=reset bg=black | 8-8 fg=blue bg=black | 9-9 default");

  Block plain;
  plain.padding = Padding{1, 1, 1, 1};
  EXPECT_EQ(plain.inner(area), (Rect{2, 2, 6, 3}));
  plain.title = Line("x");
  // Without a border a title still takes a row of its own, on top of the padding.
  EXPECT_EQ(plain.inner(area), (Rect{2, 3, 6, 2}));
  // Padding larger than the area leaves an empty inner area, never wraps around.
  Block padded;
  // Eighteen columns of padding against a width of eight.
  padded.padding = Padding{9, 9, 0, 0};
  EXPECT_TRUE(padded.inner(area).is_empty());
}

TEST(ParagraphTest, AlignmentAndClipping) {
  // The fourth line is eight cells wide in a row of seven. Aligned right, it loses its first glyph
  // whole, which leaves six cells after one blank. The fifth line has no row left.
  Paragraph p({Line("left"), Line("right").aligned(Alignment::Right), Line("truncated line"),
               Line("日本語日").aligned(Alignment::Right), Line("not drawn")});
  Buffer buffer = Buffer::empty(Rect{0, 0, 7, 4});
  p.render(buffer.area(), buffer);
  EXPECT_TRUE(rows_are(buffer, {"left   ", "  right", "truncat", " 本語日"}));
}

TEST(ParagraphTest, RightAlignmentByDefaultAndInsideABlock) {
  Paragraph p(Line(std::vector<Span>{Span("ab"), Span("cd", Style{}.add(Modifier::Italic))}));
  // Applies here because the line sets no alignment itself. Inside the border six cells remain, so
  // "abcd" starts at column 3 and the italic part covers 5 and 6.
  p.alignment = Alignment::Right;
  p.block = Block::bordered();
  Buffer buffer = Buffer::empty(Rect{0, 0, 8, 3});
  p.render(buffer.area(), buffer);
  EXPECT_TRUE(rows_are(buffer, {"╭──────╮", "│  abcd│", "╰──────╯"}));
  EXPECT_EQ(style_runs(buffer, 1), "0-4 default | 5-6 fg=reset bg=reset +italic | 7-7 default");
}

TEST(ClearTest, ResetsTheAreaOnly) {
  Buffer buffer = Buffer::empty(Rect{0, 0, 4, 2});
  buffer.set_string(0, 0, "abcd", Style{}.add(Modifier::Bold));
  buffer.set_string(0, 1, "efgh", Style{});
  Frame frame(buffer);
  // The area is five rows high on a buffer of two; the excess is clipped.
  frame.render(Clear{}, Rect{1, 0, 2, 5});
  EXPECT_TRUE(rows_are(buffer, {"a  d", "e  h"}));
  EXPECT_EQ(style_runs(buffer, 0), "0-0 fg=reset bg=reset +bold | 1-2 default | 3-3 fg=reset bg=reset +bold");
}

}  // namespace
}  // namespace platform::tui
