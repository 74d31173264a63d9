/*
 * Edits a line of UTF-8 text with a byte cursor, and keeps the composer's state in step with it.
 * input_edit_apply works on an InputLine alone and reports whether the text changed; input_edit
 * runs it on the open conversation's input, then drops dismissal marks that no longer fit the
 * token at the cursor and resets the list choices. edit_mode_leave has to run before
 * draft_restore, as it empties the input.
 */
#include "app/update/input_edits.hpp"

#include "app/editing/motion.hpp"
#include "app/state/lookups.hpp"
#include "app/state/mentions.hpp"
#include "app/update/effects.hpp"
#include "app/update/navigation.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/segments.hpp"

namespace ovla::app {
namespace {

// The end is the line feed's own index, or the text's size on the last line: in "ab\ncd" a cursor
// at 1 gives 2 and one at 4 gives 5.
std::size_t line_end_at(const std::string& text, std::size_t cursor) {
  const std::size_t lf = text.find('\n', cursor);
  return lf == std::string::npos ? text.size() : lf;
}

// Erases from `from` up to but not including `to`. An empty or reversed range, or one past the
// end, changes nothing and returns false, so the word and line deletions need no check of their
// own at the text's edges.
bool remove(InputLine& line, std::size_t from, std::size_t to) {
  if (from >= to || to > line.text.size()) return false;
  line.text.erase(from, to - from);
  line.cursor = from;
  return true;
}

}  // namespace

void composer_marks_clear(OpenConversation& open) {
  open.mention_anchor.reset();
  open.emoji_anchor.reset();
  open.mention_choice = 0;
  open.emoji_choice = 0;
}

void edit_mode_leave(OpenConversation& open) {
  open.compose_mode = ComposeMode{};
  open.input = InputLine{};
  open.input_mentions.clear();
  composer_marks_clear(open);
}

bool input_paste(AppState& state, InputLine& line, std::string_view text, const Now& now) {
  if (input_insert_text(line, text)) return true;
  footer_passing_notice(state, std::string(input_line_too_long_notice), now);
  return false;
}

void draft_restore(const AppState& state, OpenConversation& open) {
  const ConversationRow* row = conversation_by_id(state.conversations, open.id);
  if (!row || !row->state.draft) return;
  input_insert_text(open.input, *row->state.draft);
  completions_dismiss_at_cursor(open);
}

bool input_edit_apply(InputLine& line, const InputEdit& edit) {
  // A cursor past the end or inside a multi-byte character goes to the end of the text first, so
  // that the operations below don't split a character.
  if (line.cursor > line.text.size() || !platform::text::is_char_boundary(line.text, line.cursor))
    line.cursor = line.text.size();
  const std::size_t cursor = line.cursor;
  const std::string& text = line.text;
  if (edit.is_char()) {
    // An equal size afterwards means that nothing went in, and the edit counts as no change.
    const std::size_t before = text.size();
    std::string encoded;
    platform::text::append_utf8(encoded, edit.character());
    input_insert_text(line, encoded);
    return line.text.size() != before;
  }
  const std::optional<InputOp> op = edit.operation();
  if (!op) return false;
  switch (*op) {
    case InputOp::Newline: {
      const std::size_t before = text.size();
      input_insert_text(line, "\n");
      return line.text.size() != before;
    }
    case InputOp::DeleteBackward:
      return cursor > 0 && remove(line, platform::text::previous_grapheme_break(text, cursor), cursor);
    case InputOp::DeleteForward:
      return cursor < text.size() && remove(line, cursor, platform::text::next_grapheme_break(text, cursor));
    case InputOp::DeleteWordBackward: return remove(line, word_start_before_cursor(line), cursor);
    case InputOp::DeleteWordForward: return remove(line, cursor, word_end_after_cursor(line));
    case InputOp::DeleteToLineStart: return remove(line, line_start_before(line), cursor);
    case InputOp::DeleteToLineEnd: {
      const std::size_t end = line_end_at(text, cursor);
      // At the end of a line that isn't the last, the line feed itself goes and the lines join:
      // "ab\ncd" with the cursor at 2 becomes "abcd".
      if (cursor < end) return remove(line, cursor, end);
      if (cursor < text.size()) return remove(line, cursor, platform::text::next_grapheme_break(text, cursor));
      return false;
    }
    case InputOp::Left:
      line.cursor = cursor == 0 ? 0 : platform::text::previous_grapheme_break(text, cursor);
      return false;
    case InputOp::Right:
      line.cursor = cursor >= text.size() ? text.size() : platform::text::next_grapheme_break(text, cursor);
      return false;
    case InputOp::WordLeft: line.cursor = word_start_before_cursor(line); return false;
    case InputOp::WordRight: line.cursor = word_end_after_cursor(line); return false;
    case InputOp::LineStart: line.cursor = line_start_before(line); return false;
    case InputOp::LineEnd: line.cursor = line_end_at(text, cursor); return false;
    case InputOp::Up: {
      const std::size_t start = line_start_before(line);
      if (start == 0) return false;
      // In "abc\nde" with the cursor at 6, the line starts at 4 and the column is 2; the line
      // above runs from 0 to 3, so the cursor lands at 2.
      const std::size_t column = cursor_column(line);
      const std::size_t above_end = start - 1;  // the line feed that ends the line above
      const std::size_t above_start = line_start_before(InputLine{text, above_end});
      line.cursor = position_at_column(text, above_start, above_end, column);
      return false;
    }
    case InputOp::Down: {
      const std::size_t end = line_end_at(text, cursor);
      if (end >= text.size()) return false;
      const std::size_t column = cursor_column(line);
      const std::size_t below_start = end + 1;
      line.cursor = position_at_column(text, below_start, line_end_at(text, below_start), column);
      return false;
    }
  }
  return false;
}

bool input_edit(AppState& state, const InputEdit& edit, const Now& now) {
  if (!state.open) return false;
  OpenConversation& open = *state.open;
  const bool changed = input_edit_apply(open.input, edit);
  // The marks are checked after cursor movements too. The query gets no anchor, so that a
  // dismissed token is still found; the mark goes once the cursor's token is gone or starts
  // elsewhere, say at 10 when the mark says 3.
  if (open.mention_anchor) {
    const auto token = mention_query_at_cursor(open.input, std::nullopt);
    if (!token || token->start != *open.mention_anchor) open.mention_anchor.reset();
  }
  if (open.emoji_anchor) {
    const auto token = emoji_query_at_cursor(open.input, std::nullopt);
    if (!token || token->start != *open.emoji_anchor) open.emoji_anchor.reset();
  }
  if (changed) {
    open.mention_choice = 0;
    open.emoji_choice = 0;
    // Changes to a sent message being edited leave last_edit_at as it was.
    if (!open.compose_mode.is_editing()) open.last_edit_at = now.steady;
  }
  return changed;
}

void input_up_select_message(AppState& state) {
  state.focus = Pane::Messages;
  selection_to_default(state);
}

}  // namespace ovla::app
