/*
 * Draws the message being written, with its cursor, and the completion popups above the input box.
 * wrap_input turns the text into display lines and finds the cursor among them; input_rows picks
 * the lines that fit and sets the terminal cursor. completion_popups tries mentions first and
 * emoji second, and both popups share the same window, rectangle and frame helpers. Nothing here
 * changes the state: the text, cursor and highlighted choice are read from the open conversation.
 */
#include "app/views/input_box.hpp"

#include <algorithm>

#include "app/state/lookups.hpp"
#include "app/state/mentions.hpp"
#include "app/ui/emoji/search.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/views/overlay_frame.hpp"
#include "platform/text/segments.hpp"
#include "platform/tui/block.hpp"
#include "platform/tui/paragraph.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

// Saturates at 65535, where a plain cast would wrap round to a small coordinate.
std::uint16_t clamp16(std::size_t v) { return static_cast<std::uint16_t>(std::min<std::size_t>(v, 0xFFFF)); }

// The rows shown of a popup list of `count` entries with `selected` highlighted.
struct PopupWindow {
  std::size_t selected = 0;
  std::size_t visible = 0;
  // Index of the entry on the top row; the popup draws from here up to first + visible − 1.
  std::size_t first = 0;
};

// Needs at least one entry, because count − 1 would wrap round at zero; both popups return early
// on an empty list.
PopupWindow popup_window(std::size_t selected, std::size_t count, std::size_t room, std::size_t cap) {
  PopupWindow w;
  // The stored choice can lie past the end of a list that has since become shorter, so it is held
  // to the last entry.
  w.selected = std::min(selected, count - 1);
  w.visible = std::min({room, cap, count});
  // Scrolls just far enough to keep the highlighted entry on the bottom row: with entry 7 selected
  // and 6 visible, the window starts at 2 and shows 2 to 7.
  w.first = w.selected < w.visible ? 0 : w.selected - w.visible + 1;
  return w;
}

// The popup's rectangle: `wanted` cells wide within [minimum, max(W − 2, minimum)], at most W,
// `visible` + 2 rows high, its bottom border on the row above the input box.
tui::Rect popup_rect(const tui::Rect& inner, const tui::Rect& input_box, std::size_t wanted, std::size_t minimum,
                     std::size_t visible) {
  const std::size_t pane_width = inner.width;
  // Never below `minimum`, since std::clamp requires its bounds in order. A pane 15 wide with a
  // minimum of 18 gives 18 here, and the next step brings it back to 15.
  const std::size_t upper = std::max<std::size_t>(pane_width >= 2 ? pane_width - 2 : 0, minimum);
  std::size_t width = std::clamp(wanted, minimum, upper);
  width = std::min(width, pane_width);
  const std::size_t height = visible + 2;
  // With the input box at row 10 and 4 entries, the height is 6 and the popup covers rows 4 to 9,
  // right above the box.
  const std::size_t y = input_box.y >= height ? input_box.y - height : 0;
  return tui::Rect{clamp16(std::size_t{inner.x} + 1), clamp16(y), clamp16(width), clamp16(height)};
}

// Clears the rectangle first, so the messages underneath don't show between the popup's texts.
// Returns the interior for the rows.
tui::Rect popup_frame(tui::Buffer& buffer, const tui::Rect& rect, std::string_view title, const theme::Theme& theme) {
  tui::Clear{}.render(rect, buffer);
  tui::Block block = tui::Block::bordered();
  block.border_style = Style{}.fg(theme.border_active);
  block.style = Style{}.fg(theme.text).bg(theme.background_panel);
  block.title = tui::Line(std::string(title), Style{}.fg(theme.primary).add(Modifier::Bold));
  block.render(rect, buffer);
  return block.inner(rect);
}

// Laid over a row's own styles. With the terminal's palette the highlight comes from reversed
// colours, otherwise from a theme background.
Style selected_patch(const theme::Theme& theme) {
  if (theme.terminal_palette) return Style{}.add(Modifier::Bold | Modifier::Reversed);
  return Style{}.bg(theme.background_element).add(Modifier::Bold);
}

bool mention_popup(tui::Buffer& buffer, const AppState& state, const theme::Theme& theme, const tui::Rect& inner,
                   const tui::Rect& input_box, std::size_t room) {
  // Two border rows and one entry are the least that makes a popup. The result tells
  // completion_popups whether the emoji popup may still be tried.
  if (room < 3) return false;
  const std::vector<MentionCompletion> entries = mention_completions(state);
  if (entries.empty()) return false;
  const PopupWindow w = popup_window(state.open->mention_choice, entries.size(), room - 2, 6);
  std::vector<std::string> names;
  std::size_t widest = 0;
  // Measures all entries, not just the visible ones, so the popup keeps its width while the list
  // scrolls.
  for (const MentionCompletion& entry : entries) {
    names.push_back(ui::sanitize_control(entry.name, emoji_mode_of(state)).to_string());
    // Four cells for the " › @" prefix and one spare; the borders add two more below. A longest
    // name of 10 cells asks for 17 and gets the minimum of 18.
    widest = std::max(widest, tui::text_width(names.back()) + 5);
  }
  const tui::Rect rect = popup_rect(inner, input_box, widest + 2, 18, w.visible);
  const tui::Rect area = popup_frame(buffer, rect, " @mention ", theme);
  const std::size_t room_for_name = area.width >= 4 ? area.width - 4 : 0;
  std::vector<tui::Line> lines;
  for (std::size_t i = w.first; i < w.first + w.visible; ++i) {
    const bool selected = i == w.selected;
    std::string name = ui::truncate_to_width(names[i], room_for_name).to_string();
    // Pads the row to the full width, so the highlight reaches the right edge and not just the end
    // of the name.
    const std::size_t fill = room_for_name > tui::text_width(name) ? room_for_name - tui::text_width(name) : 0;
    Style prefix = Style{}.fg(theme.primary);
    Style text = Style{}.fg(theme.text);
    if (selected) {
      prefix = prefix.patch(selected_patch(theme));
      text = text.patch(selected_patch(theme));
    }
    tui::Line line;
    line.push({selected ? " › @" : "   @", prefix});
    line.push({std::move(name), text});
    line.push({std::string(fill, ' '), text});
    lines.push_back(std::move(line));
  }
  tui::Paragraph(std::move(lines)).render(area, buffer);
  return true;
}

void emoji_popup(tui::Buffer& buffer, const AppState& state, const theme::Theme& theme, const tui::Rect& inner,
                 const tui::Rect& input_box, std::size_t room) {
  if (room < 3) return;
  // No emoji query at the cursor means there is nothing to complete.
  const std::optional<CompletionToken> token = emoji_query_at_cursor(state.open->input, state.open->emoji_anchor);
  if (!token) return;
  const std::vector<ui::EmojiMatch> results = ui::emoji_search(token->query, 5);
  if (results.empty()) return;
  const PopupWindow w = popup_window(state.open->emoji_choice, results.size(), room - 2, 8);
  std::vector<std::string> labels;
  std::size_t widest = 0;
  for (const ui::EmojiMatch& match : results) {
    labels.push_back(ui::sanitize_control(match.label, emoji_mode_of(state)).to_string());
    // Three cells of prefix, three for the " :" and ":" around the label, and one spare. A 5-cell
    // label with a 2-cell emoji comes to 14, so 16 with borders, which the minimum raises to 20.
    widest = std::max(widest, tui::text_width(labels.back()) + tui::text_width(match.emoji) + 7);
  }
  const tui::Rect rect = popup_rect(inner, input_box, widest + 2, 20, w.visible);
  const tui::Rect area = popup_frame(buffer, rect, " :emoji: ", theme);
  std::vector<tui::Line> lines;
  for (std::size_t i = w.first; i < w.first + w.visible; ++i) {
    const bool selected = i == w.selected;
    const std::size_t emoji_width = tui::text_width(results[i].emoji);
    // What remains after the prefix and the emoji. The label is cut together with its colons, so a
    // long one can lose the closing colon.
    const std::size_t label_room = area.width > emoji_width + 3 ? area.width - (emoji_width + 3) : 0;
    std::string label = ui::truncate_to_width(" :" + labels[i] + ":", label_room).to_string();
    const std::size_t used = tui::text_width(label) + emoji_width + 3;
    const std::size_t fill = area.width > used ? area.width - used : 0;
    Style prefix = Style{}.fg(theme.primary);
    Style text = Style{}.fg(theme.text);
    Style label_style = selected ? Style{}.fg(theme.text) : muted_style(theme);
    if (selected) {
      prefix = prefix.patch(selected_patch(theme));
      text = text.patch(selected_patch(theme));
      label_style = label_style.patch(selected_patch(theme));
    }
    tui::Line line;
    line.push({selected ? " › " : "   ", prefix});
    line.push({std::string(results[i].emoji), text});
    line.push({std::move(label), label_style});
    line.push({std::string(fill, ' '), text});
    lines.push_back(std::move(line));
  }
  tui::Paragraph(std::move(lines)).render(area, buffer);
}

}  // namespace

// `cursor` is a byte offset into `text`, while the result gives a line and a column in cells. The
// lines hold the sanitised text, so their bytes need not match those of the input.
WrappedInput wrap_input(std::string_view text, std::size_t cursor, std::size_t width, std::uint8_t emoji_mode) {
  width = std::max<std::size_t>(width, 1);
  WrappedInput out;
  out.lines.emplace_back();
  std::size_t column = 0;
  bool placed = false;
  // Where the word being written began on the line (after its last space): a word that doesn't
  // fit moves to the next line whole, unless it began the line (then it breaks where it must).
  std::size_t word_byte = 0;
  // The same point as word_byte, but in cells: one cuts the string, the other corrects columns,
  // and they differ for text outside ASCII.
  std::size_t word_column = 0;
  const platform::text::Graphemes graphemes(text);
  for (auto it = graphemes.begin(); it != graphemes.end(); ++it) {
    const std::string_view g = *it;
    const std::size_t offset = it.offset();
    if (g == "\n") {
      // A cursor on a line break belongs at the end of the line it closes; the break itself is not
      // drawn.
      if (offset == cursor && !placed) {
        out.cursor_line = out.lines.size() - 1;
        out.cursor_column = column;
        placed = true;
      }
      out.lines.emplace_back();
      column = 0;
      word_byte = word_column = 0;
      continue;
    }
    // Measured as drawn: the grapheme after sanitising, so the cursor sits where the text is.
    const ui::CowText shown = ui::sanitize_control(g, emoji_mode);
    const std::size_t w = tui::text_width(shown);
    if (column + w > width) {
      std::string& line = out.lines.back();
      std::string word;
      // Moves the unfinished word down. With "hello world" at width 8, the "r" doesn't fit after
      // "hello wo": "wo" is cut off at byte 6 and starts the next line, and the column becomes 8 −
      // 6 = 2.
      if (g != " " && word_byte > 0) {
        word = line.substr(word_byte);
        line.resize(word_byte);
        if (placed && out.cursor_line == out.lines.size() - 1 && out.cursor_column >= word_column) {
          out.cursor_line += 1;
          out.cursor_column -= word_column;
        }
        column -= word_column;
      } else {
        column = 0;
      }
      out.lines.push_back(std::move(word));
      // The new line has no space in it yet, so a word that also overflows this line is broken at
      // the grapheme.
      word_byte = word_column = 0;
    }
    // Runs after the wrapping, so a cursor on a grapheme that moved down lands on the new line.
    if (offset == cursor && !placed) {
      out.cursor_line = out.lines.size() - 1;
      out.cursor_column = column;
      placed = true;
    }
    out.lines.back() += shown.view();
    column += w;
    if (g == " ") {
      word_byte = out.lines.back().size();
      word_column = column;
    }
  }
  if (!placed) {
    if (column >= width) {
      out.lines.emplace_back();
      out.cursor_line = out.lines.size() - 1;
      out.cursor_column = 0;
    } else {
      out.cursor_line = out.lines.size() - 1;
      out.cursor_column = column;
    }
  }
  return out;
}

void input_rows(tui::Frame& frame, const tui::Rect& area, const AppState& state, const ViewContext& context,
                Pane focus) {
  if (!state.open) return;
  tui::Buffer& buffer = frame.buffer();
  const std::string& text = state.open->input.text;
  // An empty input shows whom the message would go to, with the cursor on the first cell of that
  // placeholder.
  if (text.empty()) {
    const std::string name = conversation_display_name(state, state.open->id);
    const std::string placeholder = "Message " + ui::sanitize_control(name, emoji_mode_of(state)).to_string() + "…";
    tui::Paragraph(tui::Line(ui::truncate_to_width(placeholder, area.width).to_string(), muted_style(context.theme)))
        .render(area, buffer);
    if (focus == Pane::Input) frame.set_cursor_position({area.x, area.y});
    return;
  }
  const WrappedInput wrapped = wrap_input(text, state.open->input.cursor, area.width, emoji_mode_of(state));
  const std::size_t rows = std::max<std::size_t>(area.height, 1);
  const std::size_t first = wrapped.cursor_line + 1 < rows ? 0 : wrapped.cursor_line + 1 - rows;
  std::vector<tui::Line> lines;
  for (std::size_t i = first; i < wrapped.lines.size() && i < first + rows; ++i) {
    lines.emplace_back(wrapped.lines[i]);
  }
  tui::Paragraph(std::move(lines)).render(area, buffer);
  if (focus == Pane::Input) {
    // The cursor is held to the last column of the area, and a zero width must not wrap round in
    // the subtraction.
    const std::size_t last = area.width > 0 ? area.width - 1 : 0;
    const std::size_t column = wrapped.cursor_column >= 65536 ? 0 : std::min(wrapped.cursor_column, last);
    frame.set_cursor_position(
        {clamp16(std::size_t{area.x} + column), clamp16(std::size_t{area.y} + (wrapped.cursor_line - first))});
  }
}

// Decides from the text, the cursor and the focus stored in the state. Overlay, palette and the
// room above the box are not considered; completion_popups tests those when it draws.
bool completion_list_showing(const AppState& state) {
  if (!state.open || state.focus != Pane::Input) return false;
  const OpenConversation& open = *state.open;
  if (!mention_completions(state).empty() && mention_query_at_cursor(open.input, open.mention_anchor)) return true;
  const std::optional<CompletionToken> token = emoji_query_at_cursor(open.input, open.emoji_anchor);
  // Searches with the same arguments as emoji_popup, so both see the same matches.
  return token && !ui::emoji_search(token->query, 5).empty();
}

void completion_popups(tui::Buffer& buffer, const AppState& state, const ViewContext& context, Pane focus,
                       const tui::Rect& pane_inner, const tui::Rect& input_box) {
  // Also guards the two popups, which read the open conversation without testing for it.
  if (!state.open || focus != Pane::Input || state.overlay || state.palette) return;
  // The rows between the pane's top and the input box, 0 when the box starts at or above the top;
  // the popups have to fit in there.
  const std::size_t room = input_box.y > pane_inner.y ? input_box.y - pane_inner.y : 0;
  if (mention_popup(buffer, state, context.theme, pane_inner, input_box, room)) return;
  emoji_popup(buffer, state, context.theme, pane_inner, input_box, room);
}

}  // namespace ovla::app::views
