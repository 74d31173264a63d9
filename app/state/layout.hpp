#pragma once
// What a drawn frame reports about its layout (the Drawn event) and the part of it the state keeps
// for paging, focus cycling, clicks and loading older pages.

#include <cstdint>
#include <optional>
#include <vector>

#include "app/state/types.hpp"

namespace ovla::app {

// The side panes' widths on a screen `screen_width` columns wide: the list beside the messages
// when it is shown and the screen is wide enough for it; the info panel when it is shown and the
// messages keep room to read beside it and the list.
struct PaneWidths {
  static constexpr std::uint16_t list_width = 30;
  static constexpr std::uint16_t list_screen_min = 70;
  static constexpr std::uint16_t info_width = 28;
  static constexpr std::uint16_t messages_beside_info_min = 52;

  std::uint16_t list = 0;
  std::uint16_t info = 0;
  bool operator==(const PaneWidths&) const = default;
};

constexpr PaneWidths pane_widths(std::uint16_t screen_width, bool show_list, bool show_info) {
  PaneWidths widths;
  if (show_list && screen_width >= PaneWidths::list_screen_min) widths.list = PaneWidths::list_width;
  if (show_info && screen_width >= widths.list + PaneWidths::info_width + PaneWidths::messages_beside_info_min) {
    widths.info = PaneWidths::info_width;
  }
  return widths;
}

// How wide a screen the info panel needs, with the list beside it or without.
constexpr std::uint16_t info_screen_min(bool with_list) {
  return (with_list ? PaneWidths::list_width : 0) + PaneWidths::info_width + PaneWidths::messages_beside_info_min;
}

// A screen rectangle in cells.
struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const Rect&) const = default;
};

// One line of the conversation list as drawn: a conversation, or the row that switches views.
struct DrawnListRow {
  enum class Kind : std::uint8_t { Conversation, ViewSwitch };
  Kind kind = Kind::Conversation;
  std::optional<ConversationId> conversation;
  bool operator==(const DrawnListRow&) const = default;
};

// The layout of the frame just drawn.
struct DrawnLayout {
  std::optional<Rect> palette;              // the palette box, none when closed
  std::vector<std::uint16_t> palette_rows;  // screen rows of the palette's list rows
  std::size_t palette_scroll = 0;
  std::optional<Rect> list;                            // none when the list is not drawn
  std::vector<std::optional<DrawnListRow>> list_rows;  // per line of the list pane
  std::uint64_t list_scroll = 0;
  std::optional<Rect> messages;                         // none when not drawn
  std::vector<std::optional<MessageKey>> message_rows;  // per line of the messages pane
  std::optional<Rect> input;
  std::optional<MessageKey> scroll_anchor;  // as drawn
  std::int64_t scroll_offset = 0;
  bool oldest_visible = false;
  std::uint16_t screen_width = 0;
  bool operator==(const DrawnLayout&) const = default;
};

// What the state keeps of the last frame. A region is none until a frame reported it.
struct LayoutMemory {
  std::optional<Rect> palette;
  std::size_t palette_rows_visible = 10;
  std::vector<std::uint16_t> palette_rows;  // screen rows of the palette's list rows
  std::optional<Rect> list;                 // width 0 when hidden
  std::optional<Rect> messages;
  std::optional<Rect> input;
  std::vector<std::optional<DrawnListRow>> list_rows;
  std::vector<std::optional<MessageKey>> message_rows;
  bool at_top = false;
  std::uint16_t screen_width = 0;  // 0 until a frame reported it
  bool operator==(const LayoutMemory&) const = default;
};

}  // namespace ovla::app
