#pragma once
// What a drawn frame reports about its layout (the Drawn event) and the part of it the state keeps
// for paging, focus cycling, clicks and loading older pages.

#include <cstdint>
#include <optional>
#include <vector>

#include "app/state/types.hpp"

namespace ovla::app {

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
  bool operator==(const LayoutMemory&) const = default;
};

}  // namespace ovla::app
