#pragma once
// What the user is writing: the text wrapped to the input box (or a placeholder), the cursor at
// the insertion point, and the @mention and :emoji: completion popups above the box.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/frame.hpp"

namespace ovla::app::views {

struct WrappedInput {
  std::vector<std::string> lines;  // at least one
  std::size_t cursor_line = 0;
  std::size_t cursor_column = 0;  // cells
};

// The text cut into lines of at most `width` cells (at least 1) at grapheme boundaries, with the
// line and column of the cursor at byte offset `cursor`; each grapheme as sanitised in `emoji_mode`.
WrappedInput wrap_input(std::string_view text, std::size_t cursor, std::size_t width, std::uint8_t emoji_mode);

// The text rows (or the placeholder) in `area`, the rectangle below the banners; sets the cursor
// when the input has the focus.
void input_rows(tui::Frame& frame, const tui::Rect& area, const AppState& state, const ViewContext& context,
                Pane focus);

// Whether the input line's completion list (mentions or emoji) shows, which takes the arrows,
// Enter, Tab and Esc while it does.
bool completion_list_showing(const AppState& state);

// At most one popup above the input box, inside the pane.
void completion_popups(tui::Buffer& buffer, const AppState& state, const ViewContext& context, Pane focus,
                       const tui::Rect& pane_inner, const tui::Rect& input_box);

}  // namespace ovla::app::views
