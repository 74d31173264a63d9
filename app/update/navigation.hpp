#pragma once
// Panes, conversation stepping, message selection and paging of the messages pane.

#include <cstdint>
#include <optional>

#include "app/update/effects.hpp"

namespace ovla::app {

// Moves the focus round the panes (list, messages, input; the list only while it was drawn).
void focus_cycle(AppState& state, int delta);

// Steps through the listed conversations of the current view by `delta` (INT64_MIN and INT64_MAX
// go to the ends): opens the target, or moves the list cursor while none is open.
void conversation_step(AppState& state, std::int64_t delta, const Now& now, Effects& out);

enum class SelectDirection : std::uint8_t { Older, Newer };
void message_select_step(AppState& state, SelectDirection direction);
void message_select_oldest(AppState& state);
void message_select_newest(AppState& state);

// The scroll anchor's key while scrolled, else the newest loaded message, else none.
std::optional<MessageKey> default_selection(const AppState& state);
// Makes the default selection the selection (to be brought into view).
void selection_to_default(AppState& state);

// Lines of one page of the messages pane: its last height minus 2, at least 1; 8 before a frame.
std::int64_t message_page_lines(const AppState& state);
void scroll_page_up(AppState& state);
void scroll_page_down(AppState& state);

}  // namespace ovla::app
