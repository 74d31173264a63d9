/*
 * Draws the messages pane into an in-memory buffer and compares whole rows, colour runs, the
 * cursor and the recorded hit areas. The fixture opens one group; a test changes the state, calls
 * draw and reads the result, so what is set for one drawing stays in force for the next in the
 * same test. The expected rows follow one layout, counted from the bottom up: pane border, input
 * box with its own borders, one status or typing line, then the messages area. Wrapping of typed
 * text is checked apart from the pane, on plain strings.
 */
#include "app/views/messages_pane.hpp"

#include <gtest/gtest.h>

#include "app/ui/emoji/modes.hpp"
#include "app/views/input_box.hpp"
#include "app/views/tests/view_fixtures.hpp"
#include "platform/tui/testing.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;
using platform::tui::testing::rows_are;

class MessagesPaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The member list also feeds the mention popup, which offers Alice, Bob and Carol but leaves
    // out `me`.
    state.groups[group_id(5)] = GroupInfo{"Team", {me, alice, bob, carol}};
    open(state, group);
  }
  // The pane drawn over the whole buffer, as when the list was drawn beside it.
  Drawn draw(std::uint16_t w = 40, std::uint16_t h = 12, bool list_drawn = true) {
    // Buffer and hit areas start blank on each call, so an area left from an earlier drawing can't
    // satisfy a later check.
    Drawn d{tui::Buffer::empty({0, 0, w, h}), {}, {}};
    // The pane reads the hit areas as well as filling them: a set list area means the list is on
    // screen. It has to be set before messages_pane runs, because the input counts as focused when
    // the list has the focus but was not drawn.
    if (list_drawn) d.hits.conversation_list_area = tui::Rect{0, 0, 1, 1};
    tui::Frame frame(d.buffer);
    const ViewContext context = context_at(theme);
    messages_pane(frame, d.buffer.area(), state, context, d.hits);
    d.cursor = frame.cursor_position();
    return d;
  }
  // The cursor is a byte offset, placed after the last byte, where a completion such as "hi @" is
  // still being typed. The size is read from the stored string because `text` has already been
  // moved from.
  void type(std::string text) {
    state.open->input.text = std::move(text);
    state.open->input.cursor = state.open->input.text.size();
  }
  const theme::Theme theme = theme::theme_default_dark();
  AppState state = base_state();
  const ConversationId group = ConversationId::group(group_id(5));
};

TEST_F(MessagesPaneTest, FrameTitleAndEmptyConversation) {
  // ESC and BEL would reach the terminal as a control sequence, so each must come out as U+FFFD,
  // both in the pane's title and in the input placeholder. Both places also cut the title with "…"
  // to fit their own width.
  state.groups[group_id(5)].title = "Team \x1b]0;pwned\x07 with a title too long for the pane";
  const Drawn d = draw(40, 8);
  EXPECT_TRUE(rows_are(
      d.buffer, {"╭ Team \uFFFD]0;pwned\uFFFD with a title too lo… ╮", "│           No messages yet            │",
                 "│                                      │", "│                                      │",
                 "│╭────────────────────────────────────╮│", "││ Message Team \uFFFD]0;pwned\uFFFD with a ti… ││",
                 "│╰────────────────────────────────────╯│", "╰──────────────────────────────────────╯"}));
  // Height 8 less the two pane borders leaves 6 rows: 2 for messages, 1 status line at row 3, and
  // 3 for the input box from row 4.
  EXPECT_EQ(d.hits.message_area, (tui::Rect{1, 1, 38, 2}));
  EXPECT_EQ(d.hits.input_area, (tui::Rect{1, 4, 38, 3}));
  // Column 3 comes after the pane border, the box border and one blank cell; row 5 is the text row
  // below the box's top border.
  EXPECT_EQ(d.cursor, (tui::Position{3, 5}));
  // With the input focused the box border takes the active colour while the pane's own border
  // keeps the ordinary one.
  EXPECT_TRUE(d.runs(5).starts_with("0-0 fg=" + tui::colour_text(theme.border) +
                                    " bg=reset | 1-1 fg=" + tui::colour_text(theme.border_active) +
                                    " bg=" + tui::colour_text(theme.background_panel)))
      << d.runs(5);
  // While the first page is pending, the empty pane must not claim that there are no messages.
  state.open->first_page_pending = true;
  EXPECT_EQ(draw(40, 8).row(1), "│               Loading…               │");
}

TEST_F(MessagesPaneTest, NoConversationLeavesTheAreasAbsent) {
  // With nothing open the pane leaves both optionals empty, so code that reads these areas has to
  // test them before use.
  state.open.reset();
  const Drawn d = draw();
  EXPECT_FALSE(d.hits.message_area);
  EXPECT_FALSE(d.hits.input_area);
}

// The height is the text rows, held between 1 and 6, plus one row per banner plus 2 borders. Eight
// lines with three banners give 6 + 3 + 2 = 11; "hi" with the same banners gives 1 + 3 + 2 = 6.
TEST_F(MessagesPaneTest, InputBoxHeightFollowsLinesAndBanners) {
  struct Case {
    std::string text;
    bool editing, reply, staged;
    std::size_t height;
  };
  // 38 cells less two borders and a blank cell on each side leave 34 for text.
  const std::string line34(34, 'x');  // exactly the content width of a 38-cell inner pane
  for (const Case& c : {Case{"", false, false, false, 3}, Case{"hi", false, false, false, 3},
                        Case{line34, false, false, false, 4},  // the cursor at the end adds a line
                        Case{"1\n2\n3\n4\n5\n6\n7", false, false, false, 8}, Case{"hi", true, true, true, 6},
                        Case{"1\n2\n3\n4\n5\n6\n7\n8", true, true, true, 11}}) {
    type(c.text);
    state.open->compose_mode.editing = c.editing ? std::optional<std::uint64_t>(1) : std::nullopt;
    state.open->reply_to = c.reply ? std::optional(ReplyTo{"quoted", {1, alice}}) : std::nullopt;
    state.open->staged_attachment =
        c.staged ? std::optional(StagedAttachment{"/tmp/a.txt", "text/plain", "a.txt", 10, {}, {}}) : std::nullopt;
    // 38 is the inner width of the 40-column pane drawn next, so the computed height and the drawn
    // one must agree. The pane is 20 rows high so that even the 11-row box fits.
    EXPECT_EQ(input_box_height(state, 38), c.height) << c.text;
    const Drawn d = draw(40, 20);
    EXPECT_EQ(d.hits.input_area->height, c.height) << c.text;
  }
}

TEST_F(MessagesPaneTest, BannersTypingLineAndFocusColours) {
  state.open->compose_mode.editing = 1;
  // The quote has to fit on one banner row, so its run of line feeds is shown as a single space.
  state.open->reply_to = ReplyTo{"line one\n\nline two", {1, alice}};
  state.open->staged_attachment = StagedAttachment{"/tmp/p.png", "image/png", "p.png", 2048, 640, 480};
  state.typing[group] = {{{}, alice}, {{}, bob}};
  type("");
  state.focus = Pane::ConversationList;  // the list was not drawn: the input counts as focused
  Drawn d = draw(60, 12, false);
  EXPECT_TRUE(rows_are(d.buffer, {"╭ Team ────────────────────────────────────────────────────╮",
                                  "│                     No messages yet                      │",
                                  "│                                                          │",
                                  "│                                                          │",
                                  "│ Alice and Bob are typing…                                │",
                                  "│╭────────────────────────────────────────────────────────╮│",
                                  "││ ✎ Editing message  esc cancel                          ││",
                                  "││ ↳ Replying to Alice: line one line two                 ││",
                                  "││ 📎 p.png · 640×480 · 2.0 KB  ctrl+o view               ││",
                                  "││ Message Team…                                          ││",
                                  "│╰────────────────────────────────────────────────────────╯│",
                                  "╰──────────────────────────────────────────────────────────╯"}));
  // Three banners push the text row down: the box starts at row 5, the banners take rows 6 to 8,
  // and the text is at row 9.
  EXPECT_EQ(d.cursor, (tui::Position{3, 9}));
  EXPECT_EQ(d.runs(5), "0-0 fg=" + tui::colour_text(theme.border) + " bg=reset | 1-58 fg=" +
                           tui::colour_text(theme.border_active) + " bg=" + tui::colour_text(theme.background_panel) +
                           " | 59-59 fg=" + tui::colour_text(theme.border) + " bg=reset");
  EXPECT_NE(d.runs(4).find("+italic"), std::string::npos);

  // A third typist replaces the names; an unknown quote shows "…"; a document has no view hint;
  // a width without a height shows no dimensions; the compatible emoji mode writes "[file]"; with
  // the focus on the messages no banner names Esc (it brings the focus back there).
  state.typing[group].push_back({{}, carol});
  state.open->reply_to = ReplyTo{"", {1, alice}};
  state.open->staged_attachment = StagedAttachment{"/tmp/q.png", "image/png", "q.png", 10, 640, {}};
  state.emoji_mode.full = false;
  state.focus = Pane::Messages;
  d = draw(60, 12);
  EXPECT_EQ(d.row(4), "│ Several people are typing…                               │");
  EXPECT_EQ(d.row(7), "││ ↳ Replying to Alice: …                                 ││");
  EXPECT_EQ(d.row(8), "││ [file] q.png · 10 B  ctrl+o view                       ││");
  EXPECT_FALSE(d.cursor);
  EXPECT_TRUE(d.runs(0).starts_with("0-0 fg=" + tui::colour_text(theme.border_active))) << d.runs(0);
  // No file name is given here, so the banner takes "r.pdf" from the end of the path.
  state.open->staged_attachment = StagedAttachment{"/tmp/r.pdf", "application/pdf", {}, 10, {}, {}};
  EXPECT_EQ(draw(60, 12).row(8), "││ [file] r.pdf · 10 B                                    ││");
}

// Only the banner Esc undoes first names Esc, and only while Esc in the input reaches it: the edit,
// then the file, then the reply; none with the focus on the messages, a completion list open, or
// an overlay or the palette open over the screen (Esc closes it).
TEST_F(MessagesPaneTest, OnlyTheBannerEscUndoesNamesEsc) {
  enum class Over : std::uint8_t { Nothing, Overlay, Palette };
  struct Case {
    std::string name;
    bool editing, reply, staged;
    Pane focus;
    std::string typed;
    std::vector<std::string> rows;
    // The default lets cases without anything open over the screen leave the field out.
    Over over = Over::Nothing;
  };
  // Each pair differs just in the Esc hint; the quiet form is padded to the same width, so a stray
  // hint fails the comparison.
  const std::string edit = "││ ✎ Editing message  esc cancel                          ││";
  const std::string edit_quiet = "││ ✎ Editing message                                      ││";
  const std::string reply = "││ ↳ Replying to Alice: quoted  esc cancel                ││";
  const std::string reply_quiet = "││ ↳ Replying to Alice: quoted                            ││";
  const std::string file = "││ 📎 a.txt · 10 B  esc remove                            ││";
  const std::string file_quiet = "││ 📎 a.txt · 10 B                                        ││";
  // Rows are listed in screen order (edit, reply, file), which differs from the order in which Esc
  // undoes them. That is why in "file before reply" the lower row carries the hint.
  const Case cases[] = {
      {"reply", false, true, false, Pane::Input, "", {reply}},
      {"file", false, false, true, Pane::Input, "", {file}},
      {"file before reply", false, true, true, Pane::Input, "", {reply_quiet, file}},
      {"edit first", true, true, true, Pane::Input, "", {edit, reply_quiet, file_quiet}},
      {"focus on the messages", false, true, true, Pane::Messages, "", {reply_quiet, file_quiet}},
      {"emoji list open", false, true, false, Pane::Input, " :smi", {reply_quiet}},
      {"an overlay open", false, true, true, Pane::Input, "", {reply_quiet, file_quiet}, Over::Overlay},
      {"the palette open", true, false, false, Pane::Input, "", {edit_quiet}, Over::Palette},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    type(c.typed);
    state.focus = c.focus;
    // The cases share one state, so every field is set or cleared on each pass; otherwise an
    // overlay or banner from the case before would still be there.
    state.overlay = c.over == Over::Overlay ? std::optional(Overlay{Overlay::About{}}) : std::nullopt;
    state.palette = c.over == Over::Palette ? std::optional(PaletteState{}) : std::nullopt;
    state.open->compose_mode.editing = c.editing ? std::optional<std::uint64_t>(1) : std::nullopt;
    state.open->reply_to = c.reply ? std::optional(ReplyTo{"quoted", {1, alice}}) : std::nullopt;
    state.open->staged_attachment =
        c.staged ? std::optional(StagedAttachment{"/tmp/a.txt", "text/plain", "a.txt", 10, {}, {}}) : std::nullopt;
    const Drawn d = draw(60, 16);
    // In a 16-row pane the pane border is row 15, the box's bottom border row 14 and the text row
    // 13. Three banners therefore start at row 10 and one banner at row 12.
    const std::size_t first = 13 - c.rows.size();  // above the text row and the borders
    for (std::size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(d.row(first + i), c.rows[i]) << i;
  }
}

TEST(WrapInput, BreaksAtTheGraphemeThatOverflows) {
  struct Case {
    std::string text;
    std::size_t cursor, width;
    std::vector<std::string> lines;
    // Line and column count from zero, and the column is in screen cells, not bytes.
    std::size_t line, column;
  };
  // Cursors are byte offsets. In "abcd日x", 7 is 4 bytes of "abcd" plus 3 of "日", so the cursor
  // stands before "x"; "日" is two cells wide, which makes the column 2.
  const std::vector<Case> cases{
      {"", 0, 5, {""}, 0, 0},
      {"abcde", 5, 5, {"abcde", ""}, 1, 0},  // exactly full, cursor at the end: a new line
      {"abcde", 2, 5, {"abcde"}, 0, 2},
      {"abcd日x", 7, 5, {"abcd", "日x"}, 1, 2},  // the wide character moves whole
      {"ab\ncd", 2, 5, {"ab", "cd"}, 0, 2},      // the cursor on a line feed ends its line
      {"ab\n", 3, 5, {"ab", ""}, 1, 0},
      {"abcdef", 5, 3, {"abc", "def"}, 1, 2},
      {"x", 0, 0, {"x"}, 0, 0},
      // A word that doesn't fit moves to the next line whole, the cursor with it; one wider than
      // a line breaks where it must.
      {"hello world", 11, 8, {"hello ", "world"}, 1, 5},
      {"hello world", 8, 8, {"hello ", "world"}, 1, 2},
      {"hello world", 3, 8, {"hello ", "world"}, 0, 3},
      {"ab cdefghij", 11, 5, {"ab ", "cdefg", "hij"}, 2, 3},
      {"see you  there", 14, 8, {"see you ", " there"}, 1, 6},
  };
  for (const Case& c : cases) {
    const WrappedInput w = wrap_input(c.text, c.cursor, c.width, ui::emoji_mode_full);
    EXPECT_EQ(w.lines, c.lines) << c.text;
    EXPECT_EQ(w.cursor_line, c.line) << c.text;
    EXPECT_EQ(w.cursor_column, c.column) << c.text;
  }
}

TEST_F(MessagesPaneTest, TextRowsKeepTheCursorLineVisible) {
  std::string text;
  // The line feed goes before each line but the first, so the text ends in "line10" and the cursor
  // at its end is on the tenth line.
  for (int i = 1; i <= 10; ++i) text += (i > 1 ? "\n" : "") + std::string("line") + std::to_string(i);
  type(text);
  Drawn d = draw(30, 14);
  EXPECT_EQ(d.row(6), "││ line5                    ││");
  EXPECT_EQ(d.row(11), "││ line10                   ││");
  // Column 9 is the text's start at column 3 plus the 6 cells of "line10".
  EXPECT_EQ(d.cursor, (tui::Position{9, 11}));
  state.open->input.cursor = 2;
  d = draw(30, 14);
  EXPECT_EQ(d.row(6), "││ line1                    ││");
  EXPECT_EQ(d.row(11), "││ line6                    ││");
  EXPECT_EQ(d.cursor, (tui::Position{5, 6}));
}

TEST_F(MessagesPaneTest, MentionPopupAboveTheInputBox) {
  type("hi @");
  Drawn d = draw(40, 14);
  // Three entries and two borders make 5 rows that end just above the input box at row 10, so the
  // popup covers the status line too.
  EXPECT_EQ(d.row(5), "│ ╭ @mention ──────╮                   │");
  EXPECT_EQ(d.row(6), "│ │ › @Alice       │                   │");
  EXPECT_EQ(d.row(7), "│ │   @Bob         │                   │");
  EXPECT_EQ(d.row(8), "│ │   @Carol       │                   │");
  EXPECT_EQ(d.row(9), "│ ╰────────────────╯                   │");
  EXPECT_NE(d.runs(6).find("bg=" + tui::colour_text(theme.background_element) + " +bold"), std::string::npos);
  // The selection beyond the list shows the last entry; with two rows of room one entry shows.
  state.open->mention_choice = 9;
  d = draw(40, 14);
  EXPECT_EQ(d.row(8), "│ │ › @Carol       │                   │");
  // Three rows hold the borders and one entry, so the list scrolls to the chosen one, Carol,
  // instead of showing the first. The rest of "No messages yet" stays visible beside the popup.
  d = draw(40, 8);  // message area 2 rows + status line: room 3
  EXPECT_EQ(d.row(1), "│ ╭ @mention ──────╮ges yet            │");
  EXPECT_EQ(d.row(2), "│ │ › @Carol       │                   │");
  // Two rows would hold nothing but the borders.
  d = draw(40, 7);  // room 2: no popup
  EXPECT_EQ(d.row(1), "│           No messages yet            │");
  // No popup without the input focus.
  state.focus = Pane::Messages;
  d = draw(40, 14);
  EXPECT_EQ(d.row(5).find("@mention"), std::string::npos);
}

TEST_F(MessagesPaneTest, EmojiPopupShowsAtMostFiveMatches) {
  type("so :smile");
  const Drawn d = draw(50, 16);
  std::vector<std::string> rows = d.rows();
  // The popup's height depends on how many emoji match, so its title row is searched for, not
  // assumed.
  std::size_t top = 0;
  while (top < rows.size() && rows[top].find(":emoji:") == std::string::npos) ++top;
  // This must stop the test, as the lines below index rows from `top` on.
  ASSERT_LT(top, rows.size());
  EXPECT_TRUE(rows[top + 1].starts_with("│ │ › 😄 :smile:")) << rows[top + 1];
  // Entry rows start with the popup's side border, the bottom row with its corner, so the count
  // ends there. The last check makes sure it was the corner that ended it.
  std::size_t entries = 0;
  while (rows[top + 1 + entries].starts_with("│ │ ")) ++entries;
  EXPECT_LE(entries, 5u);
  EXPECT_GE(entries, 2u);
  EXPECT_TRUE(rows[top + 1 + entries].starts_with("│ ╰")) << rows[top + 1 + entries];
}

}  // namespace
}  // namespace ovla::app::views
