#pragma once
// Overlays: the small bordered boxes drawn over the panes (action menus, the mute menu, message
// info, confirmations, the reaction picker, previews and the About box). The single entry point,
// the shared box, the rule that places a box next to the thing it concerns, and the menu rows.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/buffer.hpp"
#include "platform/tui/line.hpp"

namespace ovla::app::views {

// One menu line: its label and the key that chooses it (possibly empty).
struct MenuRow {
  std::string label;
  std::string hint;
  bool operator==(const MenuRow&) const = default;
};

// Where an anchored box goes: the rows (from the top of `area`) that show the thing it concerns.
struct OverlayAnchor {
  bool found = false;
  std::uint16_t first_row = 0;
  std::uint16_t last_row = 0;
  tui::Rect area;
};

// Foreground text_muted, dim with the terminal palette.
tui::Style muted_style(const theme::Theme& theme);
// The hint and label style of menu-like rows: text_muted (text when the theme leaves it at the
// terminal default), dim with the terminal palette.
tui::Style quiet_style(const theme::Theme& theme);
// Bold, plus reversed video with the terminal palette or the element background otherwise.
tui::Style highlight_style(const theme::Theme& theme);

// Draws the open overlay, if any, over the panes drawn so far.
void overlay_view(tui::Buffer& buffer, const tui::Rect& screen, const AppState& state, const ViewContext& context,
                  HitAreas& hits);

// Clears `area` and draws an empty bordered box titled " {title} "; returns the inside.
tui::Rect overlay_box(tui::Buffer& buffer, const tui::Rect& area, std::string_view title, const theme::Theme& theme,
                      std::uint8_t emoji_mode);

// The box rectangle of an anchored overlay with wanted content width `wanted`, minimum content
// width `minimum` and wanted height `height`.
tui::Rect overlay_place(const OverlayAnchor& anchor, std::size_t wanted, std::size_t minimum, std::size_t height);
// Left and top edge and height only (the quick reaction row sizes its own width).
tui::Rect overlay_place_rows(const OverlayAnchor& anchor, std::size_t height);

// The rows of the message area that show the message `key`.
OverlayAnchor message_anchor(const HitAreas& hits, const tui::Rect& message_area, const MessageKey& key);
// The list line of `conversation`, or the messages area when the list is not drawn; none when
// neither is.
std::optional<OverlayAnchor> conversation_anchor(const HitAreas& hits, const tui::Rect& screen,
                                                 const ConversationId& conversation);

// Places and draws a menu titled `title` with one line per row; `selected` past the end
// highlights nothing.
void menu_box(tui::Buffer& buffer, const OverlayAnchor& anchor, std::string_view title,
              const std::vector<MenuRow>& rows, std::size_t selected, const theme::Theme& theme,
              std::uint8_t emoji_mode);

// One menu line exactly `inner` cells wide: marker, label, filler and right-aligned hint.
tui::Line menu_line(const MenuRow& row, std::size_t inner, bool selected, const theme::Theme& theme,
                    std::uint8_t emoji_mode);

// `text` preceded by the spaces that make it `width` cells wide.
std::string align_right(std::string_view text, std::size_t width);

// Display width of both texts plus 4.
std::size_t labelled_width(std::string_view label, std::string_view value);
// The width inside a box a menu row needs: " › ", the label, a space, the hint and a space.
inline std::size_t choice_width(std::string_view label, std::string_view hint) {
  return labelled_width(label, hint) + 1;
}
inline std::size_t info_row_width(std::string_view label, std::string_view value) {
  return labelled_width(label, value);
}

// Draws lines one per row from the top of `inner`, unwrapped; rows below it are not shown.
void draw_lines(tui::Buffer& buffer, const tui::Rect& inner, const std::vector<tui::Line>& lines);

// The message of the open conversation with `key`, searched from its newest end.
const core::MessageRecord* open_message(const AppState& state, const MessageKey& key);

}  // namespace ovla::app::views
