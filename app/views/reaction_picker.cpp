/*
 * Draws the reaction picker in one of two forms: a numbered row of quick choices, or a query line
 * above a scrolling list of matches. The account's present reaction is looked up once per draw and
 * handed to either form, which underlines it, while the highlighted entry gets the theme's
 * highlight. No scroll position is stored here; the list's window is worked out from
 * picker.highlighted at each draw.
 */
#include "app/views/reaction_picker.hpp"

#include <algorithm>
#include <string>

#include "app/state/lookups.hpp"
#include "app/state/mentions.hpp"
#include "app/ui/emoji/reactions.hpp"
#include "app/ui/text/sanitize.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

// The account's own reaction to the picker's message, if any.
std::optional<std::string> own_reaction(const AppState& state, const MessageKey& key) {
  const core::MessageRecord* message = open_message(state, key);
  if (message == nullptr) return std::nullopt;
  for (const core::ReactionRecord& reaction : message->reactions) {
    if (reaction.sender == state.own_id) return reaction.emoji;
  }
  return std::nullopt;
}

// The two marks are independent, so an entry that is both own and selected gets the highlight
// patched over the underline.
Style row_modifiers(const theme::Theme& theme, bool own, bool selected) {
  Style s;
  if (own) s = s.add(Modifier::Underlined);
  if (selected) s = s.patch(highlight_style(theme));
  return s;
}

void quick_row(tui::Buffer& buffer, const AppState& state, const theme::Theme& theme, const OverlayAnchor& anchor,
               const Overlay::ReactionPicker& picker, const std::optional<std::string>& own) {
  const std::vector<std::string> choices = reaction_choices(state.recent_reactions);
  tui::Line line;
  line.push(tui::Span(" "));
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const Style extra = row_modifiers(theme, own && ui::emoji_eq(choices[i], *own), i == picker.highlighted);
    // The numbers shown start at 1, while picker.highlighted counts from 0.
    line.push(tui::Span(std::to_string(i + 1) + " ", quiet_style(theme).patch(extra)));
    std::string emoji = ui::sanitize_control(choices[i], emoji_mode_of(state)).to_string();
    emoji += ' ';
    line.push(tui::Span(std::move(emoji), Style{}.fg(theme.text).patch(extra)));
    line.push(tui::Span(" "));
  }
  line.push(tui::Span("/ search ", muted_style(theme)));

  tui::Rect box = overlay_place_rows(anchor, 3);
  const std::size_t room = anchor.area.width >= 2 ? anchor.area.width - 2u : 0u;
  // As wide as the line plus 2 cells, but at most the area's width less 2; that cap also keeps the
  // cast to 16 bits in range.
  box.width = static_cast<std::uint16_t>(std::min(room, line.width() + 2));
  const tui::Rect inner = overlay_box(buffer, box, "React", theme, emoji_mode_of(state));
  draw_lines(buffer, inner, {line});
}

void search_list(tui::Buffer& buffer, const theme::Theme& theme, const OverlayAnchor& anchor,
                 const Overlay::ReactionPicker& picker, const std::optional<std::string>& own,
                 std::uint8_t emoji_mode) {
  const std::string_view query = *picker.search;
  const std::vector<ui::EmojiMatch> results = ui::emoji_search(query, 50);
  const std::size_t count = results.size();
  const std::size_t room = anchor.area.height >= 3 ? anchor.area.height - 3u : 0u;
  // Shows at most 10 rows, fewer when matches or room run out, but at least 1, which the message
  // for an empty result needs. With 30 matches and an area 8 rows high, 5 are shown.
  const std::size_t visible = std::max<std::size_t>(1, std::min({std::size_t{10}, count, room}));
  // The highlight may point past the end of a shorter result list, so it is limited for drawing;
  // the picker itself is not changed.
  const std::size_t selected = count == 0 ? 0 : std::min(picker.highlighted, count - 1);
  // Scrolls just far enough to keep the selection on the last visible row: with 5 rows, selection
  // 7 starts the window at 3, and selection 4 still starts it at 0.
  const std::size_t first = selected + 1 > visible ? selected + 1 - visible : 0;
  const std::string position =
      count > visible ? std::to_string(selected + 1) + "/" + std::to_string(count) : std::string();

  const ui::CowText clean_query = ui::sanitize_control(query, emoji_mode);
  std::size_t widest = 22;
  if (count > 0) {
    widest = 0;
    // Measures every match, not just the visible ones, so that scrolling doesn't change this
    // width.
    for (const ui::EmojiMatch& match : results) widest = std::max(widest, emoji_result_width(match, emoji_mode));
  }
  const std::size_t position_width = tui::text_width(position);
  const std::size_t wanted = std::max(widest, tui::text_width(clean_query.view()) + position_width + 6);
  const tui::Rect box = overlay_place(anchor, wanted, 22, visible + 3);
  const tui::Rect inner = overlay_box(buffer, box, "React", theme, emoji_mode);
  const std::size_t width = inner.width;

  std::vector<tui::Line> lines;
  {
    // The 5 cells set aside are the two of the prompt, the cursor block, at least one of fill and
    // a blank last cell. At width 30 with the position "8/30", the query gets 21 cells.
    const std::size_t query_room = width > position_width + 5 ? width - position_width - 5 : 0;
    const ui::CowText shown = ui::truncate_to_width(clean_query.view(), query_room);
    const std::size_t shown_width = tui::text_width(shown.view());
    const std::size_t fill = width > shown_width + position_width + 4 ? width - shown_width - position_width - 4 : 0;
    tui::Line line;
    line.push(tui::Span(" :", Style{}.fg(theme.primary).add(Modifier::Bold)));
    line.push(tui::Span(shown.to_string(), Style{}.fg(theme.text)));
    line.push(tui::Span("█", Style{}.fg(theme.primary)));
    line.push(tui::Span(std::string(fill, ' ')));
    line.push(tui::Span(position, muted_style(theme)));
    lines.push_back(std::move(line));
  }
  if (count == 0) {
    lines.emplace_back(ui::truncate_to_width("   No matching emoji", width).to_string(), muted_style(theme));
  }
  for (std::size_t i = first; i < count && i < first + visible; ++i) {
    const ui::EmojiMatch& match = results[i];
    const bool is_selected = i == selected;
    const Style extra = row_modifiers(theme, own && ui::emoji_eq(match.emoji, *own), is_selected);
    const ui::CowText emoji = ui::sanitize_control(match.emoji, emoji_mode);
    const std::size_t emoji_width = tui::text_width(emoji.view());
    std::string label = " :";
    label += match.label;
    label += ':';
    // The emoji keeps its full width after the 3-cell marker, and only the label is shortened.
    const ui::CowText cut = ui::truncate_to_width(label, width > emoji_width + 3 ? width - emoji_width - 3 : 0);
    const std::size_t used = 3 + emoji_width + tui::text_width(cut.view());
    tui::Line line;
    line.push(tui::Span(is_selected ? " › " : "   ", Style{}.fg(theme.primary).patch(extra)));
    line.push(tui::Span(emoji.to_string(), Style{}.fg(theme.text).patch(extra)));
    line.push(tui::Span(cut.to_string(), (is_selected ? Style{}.fg(theme.text) : quiet_style(theme)).patch(extra)));
    // Padding to the full width carries the highlight to the row's right edge: at width 30, a
    // 2-cell emoji and an 8-cell label use 13 cells, leaving 17 to fill.
    line.push(tui::Span(std::string(width > used ? width - used : 0, ' '), Style{}.fg(theme.text).patch(extra)));
    lines.push_back(std::move(line));
  }
  draw_lines(buffer, inner, lines);
}

}  // namespace

std::size_t emoji_result_width(const ui::EmojiMatch& match, std::uint8_t emoji_mode) {
  // The 7 covers the 3-cell marker, the space and two colons around the label, and one spare cell.
  return tui::text_width(ui::sanitize_control(match.emoji, emoji_mode).view()) + tui::text_width(match.label) + 7;
}

void reaction_picker_overlay(tui::Buffer& buffer, const AppState& state, const theme::Theme& theme,
                             const OverlayAnchor& anchor, const Overlay::ReactionPicker& picker) {
  const std::optional<std::string> own = own_reaction(state, picker.message);
  // Tests whether a search is present, not whether it has text, so an empty query already shows
  // the list.
  if (picker.search) {
    search_list(buffer, theme, anchor, picker, own, emoji_mode_of(state));
  } else {
    quick_row(buffer, state, theme, anchor, picker, own);
  }
}

}  // namespace ovla::app::views
