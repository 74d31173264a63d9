#pragma once
// The messages pane: the open conversation's bordered pane with its title, the message area, the
// typing line and the input box with its banners (or the welcome screen with no conversation).

#include <cstddef>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/frame.hpp"

namespace ovla::app::views {

// The focus as the pane draws it: the conversation list counts as the input when the list was not
// drawn in this frame.
Pane effective_focus(const AppState& state, const HitAreas& hits);

// 0 composing, 1 editing a message, 2 no conversation open.
std::uint8_t composer_state(const AppState& state);

// What Esc in the input undoes first: the edit, then the file about to be sent, then the reply;
// with none of them the conversation closes.
enum class InputEscape : std::uint8_t { Close, CancelEdit, DropFile, CancelReply };
InputEscape input_escape(const AppState& state);

// Rows of the input box: 2 borders, up to 6 text rows and one per banner.
std::size_t input_box_height(const AppState& state, std::size_t pane_inner_width);

void messages_pane(tui::Frame& frame, const tui::Rect& area, const AppState& state, const ViewContext& context,
                   HitAreas& hits);

}  // namespace ovla::app::views
