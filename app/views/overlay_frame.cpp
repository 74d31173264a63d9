/*
 * Draws the open overlay on top of panes that are already in the buffer. The panes must come
 * first, since they record in the hit areas which screen row shows which message or conversation.
 * From those rows an anchor is made, the anchor gives the box a place, and the box is cleared,
 * framed and filled with lines. Menus share one path through all these steps, while the other
 * overlays get an anchor or the screen and draw themselves. Nothing is drawn when the area an
 * anchored overlay needs is absent from the frame.
 */
#include "app/views/overlay_frame.hpp"

#include <algorithm>
#include <variant>

#include "app/state/lookups.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/views/about.hpp"
#include "app/views/action_menus.hpp"
#include "app/views/confirmations.hpp"
#include "app/views/message_info.hpp"
#include "app/views/previews.hpp"
#include "app/views/reaction_picker.hpp"
#include "platform/tui/block.hpp"
#include "platform/tui/paragraph.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

// Cells arithmetic of the placement: everything saturates at 0 and at 65535.
std::uint16_t cells(std::int64_t v) { return static_cast<std::uint16_t>(std::clamp<std::int64_t>(v, 0, 0xFFFF)); }

}  // namespace

// Dim is added for the terminal palette, on top of the muted colour.
Style muted_style(const theme::Theme& theme) {
  Style s = Style{}.fg(theme.text_muted);
  return theme.terminal_palette ? s.add(Modifier::Dim) : s;
}

// Differs from muted_style when text_muted is the terminal default: the ordinary text colour is
// then named outright.
Style quiet_style(const theme::Theme& theme) {
  Style s = Style{}.fg(theme.text_muted.is_reset() ? theme.text : theme.text_muted);
  return theme.terminal_palette ? s.add(Modifier::Dim) : s;
}

// Sets no foreground, so patching it over a span keeps that span's own colour. With the terminal
// palette the video is reversed instead of using a theme background.
Style highlight_style(const theme::Theme& theme) {
  if (theme.terminal_palette) return Style{}.add(Modifier::Bold | Modifier::Reversed);
  return Style{}.add(Modifier::Bold).bg(theme.background_element);
}

// Clearing comes first, otherwise pane text would show through cells the box leaves unwritten. The
// title is sanitised because it can hold a conversation's name.
tui::Rect overlay_box(tui::Buffer& buffer, const tui::Rect& area, std::string_view title, const theme::Theme& theme,
                      std::uint8_t emoji_mode) {
  tui::Clear{}.render(area, buffer);
  tui::Block block = tui::Block::bordered();
  block.border_style = Style{}.fg(theme.border_active);
  block.style = Style{}.fg(theme.text).bg(theme.background_panel);
  const ui::CowText clean = ui::sanitize_control(title, emoji_mode);
  std::string shown = " ";
  shown += clean.view();
  shown += ' ';
  block.title = tui::Line(std::move(shown), Style{}.fg(theme.primary).add(Modifier::Bold));
  block.render(area, buffer);
  return block.inner(area);
}

// Tries above the rows first, then below them, and otherwise sits at the bottom of the area, where
// it may cover them. With an area at y 2 of height 20 and a box of 6 rows, a message starting at
// row 8 puts the top at 2 + 8 - 6 = 4. A message on rows 3 to 5 puts it at 2 + 5 + 1 = 8. One on
// rows 3 to 16 leaves no room on either side, so the top is 2 + 20 - 6 = 16.
tui::Rect overlay_place_rows(const OverlayAnchor& anchor, std::size_t height) {
  const tui::Rect& area = anchor.area;
  // The height is cut to the area first, so the comparisons below work with the height that will
  // be drawn.
  const std::int64_t h = std::min<std::int64_t>(area.height, std::min<std::size_t>(height, 0xFFFF));
  std::int64_t top = std::int64_t{area.y} + area.height - h;
  if (anchor.found) {
    if (anchor.first_row >= h) {
      top = std::int64_t{area.y} + anchor.first_row - h;
    } else if (std::int64_t{anchor.last_row} + 1 + h <= area.height) {
      top = std::int64_t{area.y} + anchor.last_row + 1;
    }
  }
  // The width stays 0 until the caller sets it, and the left edge is one cell inside the area.
  return tui::Rect{cells(std::int64_t{area.x} + 1), cells(top), 0, cells(h)};
}

// The 2 added cells are the borders. In an area 60 wide with a minimum of 20, wanting 10 gives 22,
// wanting 30 gives 32, and wanting 80 gives 56 + 2 = 58.
tui::Rect overlay_place(const OverlayAnchor& anchor, std::size_t wanted, std::size_t minimum, std::size_t height) {
  tui::Rect box = overlay_place_rows(anchor, height);
  const std::int64_t w = std::min<std::size_t>(wanted, 0xFFFF);
  const std::int64_t m = std::min<std::size_t>(minimum, 0xFFFF);
  std::int64_t width = 0;
  if (w < m) {
    width = m + 2;
  } else {
    width = std::min<std::int64_t>(w, std::max<std::int64_t>(std::int64_t{anchor.area.width} - 4, m)) + 2;
  }
  // The area wins over the minimum: at 18 cells wide, a minimum of 20 still ends as a box of 16.
  // Below 2 cells the result is negative and cells() makes it 0.
  width = std::min<std::int64_t>(width, std::int64_t{anchor.area.width} - 2);
  box.width = cells(width);
  return box;
}

// Rows count from the top of the message area. A message that is not on screen leaves found false,
// which sends the box to the bottom of the area.
OverlayAnchor message_anchor(const HitAreas& hits, const tui::Rect& message_area, const MessageKey& key) {
  OverlayAnchor anchor;
  anchor.area = message_area;
  for (std::size_t row = 0; row < hits.message_rows.size() && row <= 0xFFFF; ++row) {
    if (!hits.message_rows[row] || !(*hits.message_rows[row] == key)) continue;
    if (!anchor.found) anchor.first_row = static_cast<std::uint16_t>(row);
    anchor.found = true;
    anchor.last_row = static_cast<std::uint16_t>(row);
  }
  return anchor;
}

std::optional<OverlayAnchor> conversation_anchor(const HitAreas& hits, const tui::Rect& screen,
                                                 const ConversationId& conversation) {
  if (hits.conversation_list_area) {
    const tui::Rect& list = *hits.conversation_list_area;
    OverlayAnchor anchor;
    // The area starts at the list but runs to the right edge of the screen, so a menu may be wider
    // than a narrow list and spread over the pane beside it.
    anchor.area = tui::Rect{list.x, list.y, cells(std::int64_t{screen.right()} - list.x), list.height};
    for (std::size_t row = 0; row < hits.conversation_list_targets.size() && row <= 0xFFFF; ++row) {
      const ListTarget& target = hits.conversation_list_targets[row];
      if (target.kind == ListTarget::Kind::Conversation && target.conversation &&
          *target.conversation == conversation) {
        anchor.found = true;
        anchor.first_row = anchor.last_row = static_cast<std::uint16_t>(row);
        break;
      }
    }
    return anchor;
  }
  // Without a list there is no row to point at, so the box goes to the bottom of the message area.
  if (hits.message_area) return OverlayAnchor{false, 0, 0, *hits.message_area};
  return std::nullopt;
}

std::string align_right(std::string_view text, std::size_t width) {
  const std::size_t w = tui::text_width(text);
  // Text already wider than the width comes back whole, without padding.
  std::string out(w < width ? width - w : 0, ' ');
  out += text;
  return out;
}

std::size_t labelled_width(std::string_view label, std::string_view value) {
  return tui::text_width(label) + tui::text_width(value) + 4;
}

// With 20 cells and a hint of one, the label gets 20 - 1 - 5 = 14. Marker 3, label and filler 14,
// hint with its space 2 and the last space 1 add up to 20 again. The filler is styled like the
// label, so the highlight runs across the row without gaps.
tui::Line menu_line(const MenuRow& row, std::size_t inner, bool selected, const theme::Theme& theme,
                    std::uint8_t emoji_mode) {
  const std::size_t hw = tui::text_width(row.hint);
  // " › ", the label, a space, the hint and a space: nothing touches the border.
  const std::size_t room = inner > hw + 5 ? inner - hw - 5 : 0;
  const ui::CowText clean = ui::sanitize_control(row.label, emoji_mode);
  const ui::CowText label = ui::truncate_to_width(clean.view(), room);
  const std::size_t label_width = tui::text_width(label.view());
  const std::size_t filler = room > label_width ? room - label_width : 0;
  const Style row_style = selected ? highlight_style(theme) : Style{};
  const Style text = Style{}.fg(theme.text).patch(row_style);
  tui::Line line;
  line.push(tui::Span(selected ? " › " : "   ", Style{}.fg(theme.primary).patch(row_style)));
  line.push(tui::Span(label.to_string(), text));
  line.push(tui::Span(std::string(filler, ' '), text));
  line.push(tui::Span(align_right(row.hint, hw + 1), quiet_style(theme).patch(row_style)));
  line.push(tui::Span(" ", text));
  return line;
}

void draw_lines(tui::Buffer& buffer, const tui::Rect& inner, const std::vector<tui::Line>& lines) {
  for (std::size_t i = 0; i < lines.size() && i < inner.height; ++i) {
    buffer.set_line(inner.x, static_cast<std::uint16_t>(inner.y + i), lines[i], inner.width);
  }
}

void menu_box(tui::Buffer& buffer, const OverlayAnchor& anchor, std::string_view title,
              const std::vector<MenuRow>& rows, std::size_t selected, const theme::Theme& theme,
              std::uint8_t emoji_mode) {
  // Room for the title (" title " between two corners and a rule) and every row.
  std::size_t wanted = tui::text_width(title) + 5;
  // Two cells beyond what a row needs keep some filler between the longest label and its hint. A
  // label of 20 and a hint of 1 want 26 + 2 = 28 inside, and the box becomes 30 wide.
  for (const MenuRow& row : rows) wanted = std::max(wanted, choice_width(row.label, row.hint) + 2);
  // The extra 2 rows are the top and bottom borders.
  const tui::Rect box = overlay_place(anchor, wanted, 20, rows.size() + 2);
  const tui::Rect inner = overlay_box(buffer, box, title, theme, emoji_mode);
  std::vector<tui::Line> lines;
  // Rows past the inside height are left out, without scrolling to the highlighted one.
  for (std::size_t i = 0; i < rows.size() && i < inner.height; ++i) {
    lines.push_back(menu_line(rows[i], inner.width, i == selected, theme, emoji_mode));
  }
  draw_lines(buffer, inner, lines);
}

// The result points into the state's message list, so it must not be kept across a change to that
// list. It is null when no conversation is open or the key is not among its messages.
const core::MessageRecord* open_message(const AppState& state, const MessageKey& key) {
  if (!state.open) return nullptr;
  const auto& messages = state.open->messages;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (message_key(*it) == key) return &*it;
  }
  return nullptr;
}

void overlay_view(tui::Buffer& buffer, const tui::Rect& screen, const AppState& state, const ViewContext& context,
                  HitAreas& hits) {
  if (!state.overlay) return;
  const theme::Theme& theme = context.theme;
  const auto& kind = state.overlay->kind;

  // Message overlays are placed afresh at each draw, so the box follows its message when the rows
  // move.
  if (const auto* menu = std::get_if<Overlay::MessageMenu>(&kind)) {
    if (!hits.message_area) return;
    menu_box(buffer, message_anchor(hits, *hits.message_area, menu->message), "Message", message_menu_rows(*menu),
             menu->highlighted, theme, emoji_mode_of(state));
  } else if (const auto* picker = std::get_if<Overlay::ReactionPicker>(&kind)) {
    if (!hits.message_area) return;
    reaction_picker_overlay(buffer, state, theme, message_anchor(hits, *hits.message_area, picker->message), *picker);
  } else if (const auto* info = std::get_if<Overlay::MessageInfo>(&kind)) {
    if (!hits.message_area) return;
    message_info_overlay(buffer, state, context, message_anchor(hits, *hits.message_area, info->message), *info);
  } else if (const auto* viewer = std::get_if<Overlay::AttachmentViewer>(&kind)) {
    attachment_view_overlay(buffer, screen, state, context, hits, *viewer);
  } else if (const auto* consent = std::get_if<Overlay::TranscriptionConsent>(&kind)) {
    if (!hits.message_area) return;
    consent_overlay(buffer, state, theme, message_anchor(hits, *hits.message_area, consent->voice_note.message),
                    *consent);
  } else if (const auto* confirm = std::get_if<Overlay::DeleteConfirmation>(&kind)) {
    if (!hits.message_area) return;
    delete_confirm_overlay(buffer, theme, message_anchor(hits, *hits.message_area, confirm->message),
                           send_deletion(state, confirm->message), emoji_mode_of(state));
  } else if (std::holds_alternative<Overlay::StagedImageViewer>(kind)) {
    staged_image_overlay(buffer, screen, state, context, hits);
  } else if (std::holds_alternative<Overlay::About>(kind)) {
    about_overlay(buffer, screen, state, theme);
  } else if (const auto* conversation_menu = std::get_if<Overlay::ConversationMenu>(&kind)) {
    // Conversation menus can do without the list: the anchor then falls back to the message area,
    // and is empty when neither was drawn.
    const auto anchor = conversation_anchor(hits, screen, conversation_menu->conversation);
    if (!anchor) return;
    menu_box(buffer, *anchor, "Conversation", conversation_menu_rows(conversation_menu->commands),
             conversation_menu->highlighted, theme, emoji_mode_of(state));
  } else if (const auto* mute = std::get_if<Overlay::MutePicker>(&kind)) {
    const auto anchor = conversation_anchor(hits, screen, mute->conversation);
    if (!anchor) return;
    menu_box(buffer, *anchor, "Mute", mute_menu_rows(), mute->highlighted, theme, emoji_mode_of(state));
  } else if (const auto* picker = std::get_if<Overlay::DisappearingPicker>(&kind)) {
    const auto anchor = conversation_anchor(hits, screen, picker->conversation);
    if (!anchor) return;
    const ConversationRow* row = conversation_by_id(state.conversations, picker->conversation);
    // Named, as it is opened from the list, where the row it belongs to may be any.
    const std::string title = "Disappearing · " + conversation_display_name(state, picker->conversation);
    // A conversation missing from the list counts as having timer 0.
    menu_box(buffer, *anchor, title, disappearing_menu_rows(row ? row->expire_timer : 0), picker->highlighted, theme,
             emoji_mode_of(state));
  }
}

}  // namespace ovla::app::views
