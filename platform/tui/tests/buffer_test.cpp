/*
 * Checks how text, styles and pictures land in a buffer's cells, how wide text measures, and which
 * cells a diff between two frames reports. The tests write into small buffers and read them back
 * as row text, as style runs or cell by cell. Two groups compare a shortcut with the full way of
 * doing the same work: diffs of rows marked plain against diffs with every row marked rich, and
 * text written or measured by code point against a walk over its grapheme clusters.
 */
#include "platform/tui/buffer.hpp"
#include "platform/text/segments.hpp"
#include "platform/text/width.hpp"
#include "platform/tui/buffer_text.hpp"
#include "platform/tui/testing.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <utility>
#include <vector>

namespace platform::tui {
namespace {

using testing::rows_are;

// One write into a buffer of a single row: `text` goes in at column `x` and may take at most
// `max_width` cells. SIZE_MAX leaves the buffer's edge as the only limit.
struct WriteCase {
  const char* name;
  std::uint16_t buffer_width;
  std::uint16_t x;
  std::size_t max_width;
  std::string text;
  std::string row;      // row_text afterwards
  std::uint16_t end_x;  // position returned
};

// The returned position is the column after the last cell written, not after the text asked for.
// With "a日b" in 2 columns, "a" takes column 0, 日 needs two cells where one is left, and the write
// ends at column 1 without trying "b". Controls and malformed bytes each take a visible cell:
// "a\x1b[2Jb" comes to 6 cells, so a row of 5 loses the "b".
TEST(BufferTest, SetStringnWritesGraphemesAndClips) {
  const WriteCase cases[] = {
      {"fits", 5, 0, SIZE_MAX, "abc", "abc  ", 3},
      {"cut at the edge", 4, 0, SIZE_MAX, "abcdef", "abcd", 4},
      {"cut by max width", 6, 1, 2, "abcdef", " ab   ", 3},
      {"wide graphemes", 5, 0, SIZE_MAX, "日本", "日本 ", 4},
      {"wide grapheme that doesn't fit ends the write", 2, 0, SIZE_MAX, "a日b", "a ", 1},
      {"wide grapheme against max width", 6, 0, 3, "日本", "日    ", 2},
      {"combining mark stays with its letter", 3, 0, SIZE_MAX, "e\u0301x", "e\u0301x ", 2},
      {"zero-width grapheme is dropped", 3, 0, SIZE_MAX, "\u200Bab", "ab ", 2},
      {"family emoji is one wide grapheme", 3, 0, SIZE_MAX, "👨‍👩‍👧", "👨‍👩‍👧 ", 2},
      {"flag", 3, 0, SIZE_MAX, "🇩🇪!", "🇩🇪!", 3},
      {"outside the buffer", 3, 7, SIZE_MAX, "abc", "   ", 7},
      {"escape becomes a replacement character", 5, 0, SIZE_MAX, "a\x1b[2Jb", "a\uFFFD[2J", 5},
      {"tab and line feed", 4, 0, SIZE_MAX, "a\tb\n", "a\uFFFDb\uFFFD", 4},
      {"carriage return and line feed are one grapheme", 4, 0, SIZE_MAX, "a\r\nb", "a\uFFFDb ", 3},
      {"C1 control", 3, 0, SIZE_MAX, "a\u009bb", "a\uFFFDb", 3},
      {"DEL", 3, 0, SIZE_MAX, "\x7f", "\uFFFD  ", 1},
      {"lone 8-bit CSI byte", 5, 0, SIZE_MAX,
       "a\x9b"
       "2Jb",
       "a\uFFFD2Jb", 5},
      {"truncated sequence", 3, 0, SIZE_MAX, "a\xc2", "a\uFFFD ", 2},
      {"overlong encoding", 3, 0, SIZE_MAX, "\xc0\xaf", "\uFFFD\uFFFD ", 2},
      {"surrogate", 3, 0, SIZE_MAX, "\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD", 3},
      {"byte above F4", 3, 0, SIZE_MAX, "\xf5x", "\uFFFDx ", 2},
  };
  for (const WriteCase& c : cases) {
    Buffer buffer = Buffer::empty(Rect{0, 0, c.buffer_width, 1});
    const Position end = buffer.set_stringn(c.x, 0, c.text, c.max_width, Style{});
    EXPECT_EQ(row_text(buffer, 0), c.row) << c.name;
    EXPECT_EQ(end.x, c.end_x) << c.name;
  }
}

// The symbol is held by the left cell alone; the right one has an empty symbol but the same
// background, so the colour spans both columns. "a" and "d" on either side stay as they were.
TEST(BufferTest, WideGraphemeEmptiesTheCellItCoversWithTheSameStyle) {
  Buffer buffer = Buffer::empty(Rect{0, 0, 4, 1});
  buffer.set_string(0, 0, "abcd", Style{});
  const Style red = Style{}.bg(Colour::named(NamedColour::Red));
  buffer.set_string(1, 0, "日", red);
  const auto& cells = buffer.content();
  EXPECT_EQ(cells[1].symbol, "日");
  EXPECT_EQ(cells[2].symbol, "");
  EXPECT_EQ(cells[2].bg, Colour::named(NamedColour::Red));
  EXPECT_EQ(row_text(buffer, 0), "a日d");
}

// Half a wide symbol can't be shown, so writing at column 1 also turns column 0 into a space. That
// cell keeps the blue it was written with, since only its symbol is lost.
TEST(BufferTest, WritingOverTheRightHalfOfAWideGraphemeBlanksIt) {
  Buffer buffer = Buffer::empty(Rect{0, 0, 4, 1});
  const Style blue = Style{}.fg(Colour::named(NamedColour::Blue));
  buffer.set_string(0, 0, "日", blue);
  buffer.set_string(1, 0, "x", Style{});
  EXPECT_EQ(row_text(buffer, 0), " x  ");
  EXPECT_EQ(buffer.content()[0].fg, Colour::named(NamedColour::Blue));
}

// A picture marks its first cell raw and the others covered. Text written over it must lift the
// mark from the cells it takes, or the diff would go on treating them as hidden.
TEST(BufferTest, WritingClearsMarksOfTheCellsItTakes) {
  Buffer buffer = Buffer::empty(Rect{0, 0, 4, 2});
  buffer.set_raw(Rect{0, 0, 4, 2}, "\x1b_Gpicture\x1b\\");
  EXPECT_TRUE(buffer.content()[0].raw);
  EXPECT_TRUE(buffer.content()[1].covered);
  EXPECT_TRUE(buffer.content()[5].covered);
  buffer.set_string(0, 1, "ab", Style{});
  // The buffer is 4 cells wide, so indexes 4 to 7 are the second row; "ab" takes 4 and 5 and
  // leaves 6 under the picture.
  EXPECT_FALSE(buffer.content()[4].covered);
  EXPECT_FALSE(buffer.content()[5].covered);
  EXPECT_TRUE(buffer.content()[6].covered);
  // The picture's bytes never show in the text form.
  EXPECT_TRUE(rows_are(buffer, {"    ", "ab  "}));
}

// The second span's green replaces the line's gray, while the first span sets no colour and shows
// the gray with its own bold. The limit of 3 cells from column 1 ends the write at column 4,
// inside the second span, so "d" is lost and columns 4 and 5 keep the default style.
TEST(BufferTest, SetLinePatchesSpanStylesOverTheLineStyle) {
  Buffer buffer = Buffer::empty(Rect{0, 0, 6, 1});
  const Colour green = Colour::named(NamedColour::Green);
  const Colour gray = Colour::named(NamedColour::Gray);
  Line line({Span("ab", Style{}.add(Modifier::Bold)), Span("cd", Style{}.fg(green))}, Style{}.fg(gray));
  const Position end = buffer.set_line(1, 0, line, 3);
  EXPECT_EQ(end.x, 4);
  EXPECT_EQ(row_text(buffer, 0), " abc  ");
  EXPECT_EQ(style_runs(buffer, 0), "0-0 default | 1-2 fg=gray bg=reset +bold | 3-3 fg=green bg=reset | 4-5 default");
}

// The buffer covers columns 2 to 4 and rows 1 to 2 of the screen. The styled area reaches column 3
// and row 1, so they share two cells of one row. style_runs takes the row in screen coordinates
// but counts columns from the buffer's left edge, hence "0-1".
TEST(BufferTest, SetStyleIsClippedToTheBuffer) {
  Buffer buffer = Buffer::empty(Rect{2, 1, 3, 2});
  buffer.set_style(Rect{0, 0, 4, 2}, Style{}.add(Modifier::Reversed));
  EXPECT_EQ(style_runs(buffer, 1), "0-1 fg=reset bg=reset +reversed | 2-2 default");
  EXPECT_EQ(style_runs(buffer, 2), "0-2 default");
}

// Widths of one-character symbols are measured once and remembered: asked again, they agree.
TEST(BufferTest, CellWidthsOfSymbols) {
  struct Case {
    std::string symbol;
    std::uint16_t width;
  };
  // A symbol that measures zero cells, such as the empty one or a lone combining mark, still
  // counts as 1, because a cell fills a column whatever it holds.
  const Case cases[] = {{"", 1},  {"a", 1},       {"\x1b", 1},    {"\x9b", 1},        {"\xc2\x9b", 1},
                        {"─", 1}, {"é", 1},       {"日", 2},      {"\u0301", 1},      {"\u200B", 1},
                        {"👍", 2}, {"❤\uFE0F", 2}, {"e\u0301", 1}, {"\xed\xa0\x80", 1}};
  // The first pass may measure a symbol; the second asks for it again after the others have been
  // looked up, so a remembered width that got mixed up with another symbol's would show.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      Cell cell;
      cell.symbol = c.symbol;
      EXPECT_EQ(cell_width(cell), c.width) << c.symbol << " pass " << pass;
    }
  }
}

// The diff reports a cell that differs from the one before in any single field, and nothing else.
TEST(BufferTest, DiffSeesAChangeInEveryField) {
  Cell base;
  base.symbol = "a";
  // Each entry alters one field of a copy of the base cell, so a field left out of the comparison
  // fails under its own name. A field added to Cell needs an entry here.
  const std::vector<std::pair<const char*, std::function<void(Cell&)>>> changes = {
      {"symbol", [](Cell& c) { c.symbol = "b"; }},
      {"two-byte symbol", [](Cell& c) { c.symbol = "é"; }},
      {"empty symbol", [](Cell& c) { c.symbol.clear(); }},
      {"foreground", [](Cell& c) { c.fg = Colour::indexed(3); }},
      {"background", [](Cell& c) { c.bg = Colour::indexed(3); }},
      {"underline colour", [](Cell& c) { c.underline_colour = Colour::indexed(3); }},
      {"modifiers", [](Cell& c) { c.modifiers = Modifier::Bold; }},
      {"covered", [](Cell& c) { c.covered = true; }},
      {"forced width", [](Cell& c) { c.forced_width = 1; }},
      {"raw", [](Cell& c) { c.raw = true; }},
  };
  for (const auto& [name, change] : changes) {
    // Forward puts the altered cell in the new frame, back puts it in the previous one. Both
    // matter: a cell that becomes covered gives no update, but one that was covered and no longer
    // is has to be written.
    for (const bool forward : {true, false}) {
      Cell changed = base;
      change(changed);
      Buffer before = Buffer::filled(Rect{0, 0, 3, 1}, base);
      Buffer now = before;
      *(forward ? now : before).cell({1, 0}) = changed;
      const std::vector<CellUpdate> updates = now.diff(before);
      const bool hidden = forward && changed.covered;  // a covered cell is never written
      ASSERT_EQ(updates.size(), hidden ? 0u : 1u) << name << (forward ? "" : ", back");
      if (!hidden) {
        EXPECT_EQ(updates[0].x, 1) << name;
      }
    }
  }
  // Without this, a diff that reported too much for equal frames would go unnoticed.
  const Buffer same = Buffer::filled(Rect{0, 0, 3, 1}, base);
  EXPECT_TRUE(same.diff(same).empty());
}

// A reset buffer equals a fresh one.
TEST(BufferTest, ResetLeavesBlankCells) {
  Buffer buffer = Buffer::empty(Rect{0, 0, 4, 1});
  buffer.set_stringn(0, 0, "日x", 4, Style{}.fg(Colour::indexed(2)).bg(Colour::indexed(3)).add(Modifier::Bold));
  // Writing text doesn't set these three fields to such values, so they are set by hand; otherwise
  // the test would pass even if reset left them alone.
  buffer.cell({3, 0})->covered = true;
  buffer.cell({2, 0})->raw = true;
  buffer.cell({2, 0})->forced_width = 2;
  buffer.reset();
  EXPECT_TRUE(buffer.content() == Buffer::empty(Rect{0, 0, 4, 1}).content());
}

// The cases reach both ways of measuring: "hello" is counted byte by byte, while the carriage
// return sends the whole text to the cluster walk. The thumb and its skin tone form one cluster of
// 2 cells, so with "!" the width is 3 and not 5.
TEST(LineTest, WidthIsTheSumOfGraphemeWidths) {
  EXPECT_EQ(text_width("hello"), 5u);
  EXPECT_EQ(text_width("a\r\nb"), 3u);  // CR LF is one grapheme of one cell
  EXPECT_EQ(text_width("日本x"), 5u);
  EXPECT_EQ(text_width("👍🏽!"), 3u);
  const Line line({Span("ab"), Span("日", Style{}.add(Modifier::Bold))});
  EXPECT_EQ(line.width(), 4u);
  EXPECT_EQ(Line().width(), 0u);
}

// The "z" sits in the column that the wide symbol before it already fills, so it is left out and
// the row still comes to 3 columns. Each row ends with a line feed, and an area without rows gives
// an empty text.
TEST(BufferTextTest, FrameTextLeavesOutCoveredCells) {
  Buffer buffer = Buffer::empty(Rect{0, 0, 3, 2});
  buffer.content()[0].symbol = "日";
  buffer.content()[1].symbol = "z";  // hidden behind the wide symbol
  buffer.content()[2].symbol = "x";
  EXPECT_EQ(frame_text(buffer), "日x\n   \n");
  EXPECT_EQ(frame_text(Buffer::empty(Rect{0, 0, 0, 0})), "");
}

// Rows that match give no report at all. In a report, a matching row is indented by two spaces,
// and a differing one appears twice: the expected text after "!" and the buffer's after "|".
TEST(BufferTextTest, MismatchReportShowsBothSides) {
  Buffer buffer = Buffer::empty(Rect{0, 0, 2, 2});
  buffer.set_string(0, 0, "ab", Style{});
  EXPECT_FALSE(rows_mismatch(buffer, std::vector<std::string>{"ab", "  "}));
  const auto report = rows_mismatch(buffer, std::vector<std::string>{"ab", "cd"});
  ASSERT_TRUE(report);
  EXPECT_NE(report->find("  \"ab\""), std::string::npos);
  EXPECT_NE(report->find("! \"cd\""), std::string::npos);
  EXPECT_NE(report->find("| \"  \""), std::string::npos);
}

}  // namespace
}  // namespace platform::tui

namespace platform::tui {
namespace {

// Every row the buffer calls plain holds only plain cells.
void expect_marks_hold(const Buffer& buffer, const char* where) {
  for (std::uint16_t y = 0; y < buffer.area().height; ++y) {
    // Only one direction is checked. A rich row may well hold nothing but plain cells, for example
    // after a clear, which costs time but no correctness; a plain row with a rich cell would break
    // what relies on the mark.
    if (!buffer.row_plain(y)) continue;
    for (const Cell& cell : buffer.row_cells(y)) {
      EXPECT_TRUE(cell_plain(cell)) << where << ": row " << y << " holds \"" << cell.symbol << "\"";
    }
  }
}

// One character per row from the top, so a buffer of three rows with an emoji in the middle one
// gives ".R.".
std::string plain_rows(const Buffer& buffer) {
  std::string out;
  for (std::uint16_t y = 0; y < buffer.area().height; ++y) out += buffer.row_plain(y) ? '.' : 'R';
  return out;
}

// A row turns rich when something other than a plain cell is written to it, and also when its
// cells are handed out for changing, since the buffer can't see what is then stored through the
// reference.
TEST(BufferRowMarks, RowsHoldingMoreThanPlainCellsAreMarkedRich) {
  struct Case {
    const char* name;
    std::function<void(Buffer&)> write;
    std::string rows;  // per row: '.' plain, 'R' rich
  };
  const Style red = Style{}.fg(Colour::named(NamedColour::Red));
  const Case cases[] = {
      {"ASCII", [&](Buffer& b) { b.set_string(0, 1, "hello", red); }, "..."},
      {"box drawing and letters", [](Buffer& b) { b.set_string(0, 0, "╭─│é·…●", Style{}); }, "..."},
      {"a control becomes a plain replacement character", [](Buffer& b) { b.set_string(0, 0, "a\x01", {}); }, "..."},
      {"wide CJK at the row's end", [](Buffer& b) { b.set_string(6, 2, "日", {}); }, "..R"},
      {"emoji", [](Buffer& b) { b.set_string(0, 1, "ok 😀", {}); }, ".R."},
      {"narrow emoji character", [](Buffer& b) { b.set_string(0, 0, "©", {}); }, "R.."},
      {"text-style emoji base", [](Buffer& b) { b.set_string(0, 0, "\u270C", {}); }, "R.."},
      {"flag", [](Buffer& b) { b.set_string(0, 2, "🇷🇴", {}); }, "..R"},
      {"combining sequence", [](Buffer& b) { b.set_string(0, 0, "e\u0301", {}); }, "R.."},
      {"picture",
       [](Buffer& b) {
         b.set_raw(Rect{1, 1, 2, 2}, "\x1b_Gp\x1b\\");
       },
       ".RR"},
      {"cell handed out",
       [](Buffer& b) {
         b.cell({0, 1})->forced_width = 2;
       },
       ".R."},
      {"row handed out", [](Buffer& b) { b.row_cells(2)[0].covered = true; }, "..R"},
      {"content handed out", [](Buffer& b) { (void)b.content(); }, "RRR"},
      {"styles and clears",
       [&](Buffer& b) {
         b.set_style(Rect{0, 0, 8, 3}, red);
         b.clear(Rect{0, 0, 2, 2});
       },
       "..."},
      {"clearing a rich cell keeps the row rich",
       [](Buffer& b) {
         // The clear blanks both cells of the symbol, yet the mark stays, as lowering it would
         // mean looking at the rest of the row. The reset in the loop below blanks the whole
         // buffer and so makes the rows plain again.
         b.set_string(0, 0, "日", {});
         b.clear(Rect{0, 0, 2, 1});
       },
       "R.."},
  };
  for (const Case& c : cases) {
    Buffer buffer = Buffer::empty(Rect{0, 0, 8, 3});
    c.write(buffer);
    EXPECT_EQ(plain_rows(buffer), c.rows) << c.name;
    expect_marks_hold(buffer, c.name);
    buffer.reset();
    EXPECT_EQ(plain_rows(buffer), "...") << c.name;
  }
  // A filled buffer takes its marks from the fill cell: rich for a wide symbol, plain for a
  // letter.
  Cell wide;
  wide.symbol = "日";
  EXPECT_EQ(plain_rows(Buffer::filled(Rect{0, 0, 4, 2}, wide)), "RR");
  Cell letter;
  letter.symbol = "x";
  EXPECT_EQ(plain_rows(Buffer::filled(Rect{0, 0, 4, 2}, letter)), "..");
}

// The updates as values, to compare two diffs.
std::vector<std::tuple<std::uint16_t, std::uint16_t, Cell>> updates_of(const std::vector<CellUpdate>& updates) {
  std::vector<std::tuple<std::uint16_t, std::uint16_t, Cell>> out;
  // The cell is copied out of the update's pointer, so results are compared by content and don't
  // depend on the buffers afterwards.
  for (const CellUpdate& u : updates) out.emplace_back(u.x, u.y, *u.cell);
  return out;
}

// Each pair of frames is compared twice, first with the marks the writes left and then with every
// row rich. The cells are the same both times, so any difference in the updates comes from the
// handling of plain rows.
TEST(BufferRowMarks, DiffGivesTheSameUpdatesAsWithEveryRowRich) {
  struct Case {
    const char* name;
    std::function<void(Buffer&)> before;
    std::function<void(Buffer&)> now;
  };
  const auto text = [](std::uint16_t x, std::uint16_t y, std::string s) {
    // The text is captured by value, because the returned function runs after this call has ended.
    return [=](Buffer& b) { b.set_string(x, y, s, Style{}); };
  };
  const Case cases[] = {
      // The cell the wide symbol spanned is blank on both sides, and written again all the same.
      {"a wide symbol last frame, ASCII now", text(2, 0, "日"), text(2, 0, "x")},
      {"wide symbols last frame, other ASCII now", text(2, 0, "日本"), text(0, 0, "abcdefgh")},
      {"ASCII last frame, a wide symbol at the row's end now", text(0, 1, "abcdefgh"), text(6, 1, "日")},
      {"a picture last frame, blank now",
       [](Buffer& b) {
         b.set_raw(Rect{1, 0, 3, 2}, "\x1b_Gp\x1b\\");
       },
       [](Buffer&) {}},
      {"a forced-width symbol now", text(0, 2, "xyz"),
       [](Buffer& b) {
         b.set_string(0, 2, "😀", {});
         // Asking for the cell marks the row rich by itself, on top of the emoji already written
         // there.
         b.cell({0, 2})->forced_width = 2;
       }},
      {"colours change on plain rows", text(0, 0, "same"),
       [](Buffer& b) { b.set_string(0, 0, "same", Style{}.bg(Colour::indexed(3))); }},
  };
  for (const Case& c : cases) {
    Buffer before = Buffer::empty(Rect{0, 0, 8, 3});
    Buffer now = Buffer::empty(Rect{0, 0, 8, 3});
    c.before(before);
    c.now(now);
    // Taken before the calls to content() below, which mark every row of both buffers rich and
    // can't be undone without a reset.
    const auto marked = updates_of(now.diff(before));
    // Against a buffer over another area, which counts as blank.
    const auto marked_from_blank = updates_of(now.diff(Buffer{}));
    (void)before.content();
    (void)now.content();
    EXPECT_EQ(marked, updates_of(now.diff(before))) << c.name;
    EXPECT_EQ(marked_from_blank, updates_of(now.diff(Buffer{}))) << c.name;
  }
}

// Writing and measuring take a shortcut over code points that never join their neighbours: the
// cells written and the width must be those of the text taken cluster by cluster.
TEST(BufferTest, TextIsWrittenAndMeasuredClusterByCluster) {
  // The texts mix code points that stand alone with ones that join a neighbour, often side by
  // side, since a shortcut is most likely to go wrong where it must give way to the cluster walk.
  const std::string_view texts[] = {
      "╭──────╮ plain",
      "│ e\u0301 │",  // a combining mark after a letter
      "─\u0301─",     // and after box drawing
      "日本語 ok",
      "\u1100\u1161\u11A8x",  // Hangul jamo join
      "x\u0600y",             // a prepended mark joins what follows
      "क्षa",                  // an Indic conjunct
      "👨‍👩‍👧 and ❤️ 🇷🇴🇩🇪",
      "a\r\nb\u0085c\u00ad─",  // CR LF, a C1 control, a soft hyphen
      "ÿ\u200d─Ａ\uFE0F·",
      "❤\uFE0F─",  // a selector makes the heart two cells wide
  };
  for (std::string_view text : texts) {
    // At 40 columns none of the texts is clipped, so the final column equals the whole width.
    Buffer buffer = Buffer::empty(Rect{0, 0, 40, 1});
    buffer.set_string(0, 0, text, Style{});
    std::size_t x = 0;
    for (std::string_view g : platform::text::Graphemes(text)) {
      // A cluster holding a control character is drawn as one replacement character, so that is
      // what gets measured. In "a\r\nb" the CR LF pair takes column 1 and "b" lands in column 2.
      const std::string_view shown = holds_control_character(g) ? "\uFFFD" : g;
      const std::size_t width = platform::text::grapheme_width(shown);
      // A cluster without width gets no cell, and the next one takes the column it would have had.
      if (width == 0) continue;
      EXPECT_EQ(buffer.cell({static_cast<std::uint16_t>(x), 0})->symbol, shown) << text << " at " << x;
      x += width;
    }
    // Ties measuring to writing: text_width sees the raw text, while `x` adds up what was drawn,
    // replacements included.
    EXPECT_EQ(text_width(text), x) << text;
  }
}

}  // namespace
}  // namespace platform::tui
