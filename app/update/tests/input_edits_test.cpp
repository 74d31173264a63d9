/*
 * Tests edits to the message input line at two levels. The table drives the pure edit on a bare
 * text and cursor, while the later tests run edits against a whole app state and check what
 * surrounds the text: the dismissed mention, the typing clock, the focus and the message
 * selection. Those later tests carry one state through several calls, so each step depends on the
 * ones before it.
 */
#include <gtest/gtest.h>

#include "app/update/input_edits.hpp"
#include "app/update/tests/upd_b_fixture.hpp"

namespace ovla::app {
namespace {

using namespace testing;

struct EditCase {
  // Text and cursor before the edit; cursors are UTF-8 byte offsets, not character counts.
  std::string text;
  std::size_t cursor;
  InputEdit edit;
  std::string after;
  std::size_t cursor_after;
  // Whether the text changed: a pure cursor move expects false even when the cursor lands
  // elsewhere.
  bool changed;
};

InputEdit op(InputOp o) { return InputEdit::op(o); }

TEST(InputEditApply, Table) {
  // Three emoji joined by zero-width joiners, 18 bytes after the "a"; one backward delete must
  // remove them all and leave the cursor at 1.
  const std::string family = "a\U0001F468\u200D\U0001F469\u200D\U0001F467";
  // Vertical moves keep the column and clamp it to a shorter line: in "abc\nhello" cursor 9 is
  // column 5, so Up stops at 3, the end of "abc". Deleting to the line end on a newline joins the
  // lines, but deleting to the line start at column 0 does nothing. Underscores and digits belong
  // to a word; a hyphen ends it.
  const std::vector<EditCase> cases{
      {"ab", 1, InputEdit::insert(U'\t'), "a\tb", 2, true},
      {"ab", 1, InputEdit::insert(U'\x1b'), "ab", 1, false},
      {"ab", 1, InputEdit::insert(U'\x85'), "ab", 1, false},
      {"ab", 2, op(InputOp::Newline), "ab\n", 3, true},
      {"e\u0301x", 3, op(InputOp::DeleteBackward), "x", 0, true},
      {family, family.size(), op(InputOp::DeleteBackward), "a", 1, true},
      {"ab", 0, op(InputOp::DeleteBackward), "ab", 0, false},
      {"ab", 2, op(InputOp::DeleteForward), "ab", 2, false},
      {"ab", 0, op(InputOp::DeleteForward), "b", 0, true},
      {"one two", 3, op(InputOp::WordRight), "one two", 7, false},
      {"word. x", 5, op(InputOp::WordLeft), "word. x", 0, false},
      {"snake_case9 x", 13, op(InputOp::DeleteWordBackward), "snake_case9 ", 12, true},
      {"snake_case9 x", 12, op(InputOp::DeleteWordBackward), "x", 0, true},
      {"kebab-case", 10, op(InputOp::DeleteWordBackward), "kebab-", 6, true},
      {"one two", 3, op(InputOp::DeleteWordForward), "one", 3, true},
      {"ab\n", 3, op(InputOp::DeleteToLineStart), "ab\n", 3, false},
      {"ab\ncd", 4, op(InputOp::DeleteToLineStart), "ab\nd", 3, true},
      {"ab\ncd", 2, op(InputOp::DeleteToLineEnd), "abcd", 2, true},
      {"ab\ncd", 0, op(InputOp::DeleteToLineEnd), "\ncd", 0, true},
      {"ab", 2, op(InputOp::DeleteToLineEnd), "ab", 2, false},
      {"ab\ncd", 4, op(InputOp::LineStart), "ab\ncd", 3, false},
      {"ab\ncd", 0, op(InputOp::LineEnd), "ab\ncd", 2, false},
      {"abc", 0, op(InputOp::Left), "abc", 0, false},
      {"abc", 3, op(InputOp::Right), "abc", 3, false},
      {"abc\nde", 1, op(InputOp::Up), "abc\nde", 1, false},
      {"abc\nde", 5, op(InputOp::Down), "abc\nde", 5, false},
      {"abc\nhello", 9, op(InputOp::Up), "abc\nhello", 3, false},
      {"abc\nde", 2, op(InputOp::Down), "abc\nde", 6, false},
      {"\u4E2D\u6587\nabc", 11, op(InputOp::Up), "\u4E2D\u6587\nabc", 3, false},
  };
  for (const EditCase& c : cases) {
    // A fresh copy per case, since the edit changes the line in place.
    InputLine line{c.text, c.cursor};
    EXPECT_EQ(input_edit_apply(line, c.edit), c.changed) << c.text << " " << c.edit.value;
    EXPECT_EQ(line.text, c.after) << c.text << " " << c.edit.value;
    EXPECT_EQ(line.cursor, c.cursor_after) << c.text << " " << c.edit.value;
  }
}

TEST(InputEdit, DismissalMarksAndTheEditClock) {
  World w;
  EXPECT_FALSE(input_edit(w.state, InputEdit::insert(U'a'), w.now));  // nothing open
  OpenConversation& open = w.open(w.with_anna);
  open.input = {"hi @an", 6};
  // Byte 3 is the "@" of "hi @an", marking that token as dismissed.
  open.mention_anchor = 3;
  open.mention_choice = 2;
  EXPECT_TRUE(input_edit(w.state, InputEdit::insert(U'n'), w.now));
  EXPECT_EQ(open.mention_anchor, std::optional<std::size_t>(3));  // same token: stays dismissed
  EXPECT_EQ(open.mention_choice, 0u);
  EXPECT_EQ(open.last_edit_at, std::optional<Instant>(w.now.steady));
  input_edit(w.state, InputEdit::insert(U' '), w.now);
  // The space ends the token, so its dismissal is dropped.
  EXPECT_FALSE(open.mention_anchor);

  open.compose_mode.editing = 5;
  // The earlier inserts set the clock; without this reset the check below could not show that
  // editing leaves it alone.
  open.last_edit_at.reset();
  input_edit(w.state, InputEdit::insert(U'x'), w.now);
  EXPECT_FALSE(open.last_edit_at);  // editing sends no typing indicator
  EXPECT_FALSE(input_edit(w.state, InputEdit::op(InputOp::Left), w.now));
}

TEST(InputEdit, UpSelectsTheAnchoredOrNewestMessage) {
  World w;
  input_up_select_message(w.state);
  // Focus moves even with no conversation open.
  EXPECT_EQ(w.state.focus, Pane::Messages);
  OpenConversation& open =
      w.open(w.with_anna, {w.message(w.anna, 1, "a", w.with_anna), w.message(w.anna, 2, "b", w.with_anna)});
  input_up_select_message(w.state);
  EXPECT_EQ(open.selection->message, (MessageKey{2, w.anna}));
  // The anchor takes precedence over the newest message and replaces the selection already made.
  open.scroll_anchor = MessageKey{1, w.anna};
  input_up_select_message(w.state);
  EXPECT_EQ(open.selection->message, (MessageKey{1, w.anna}));
}

}  // namespace
}  // namespace ovla::app
