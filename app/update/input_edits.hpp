#pragma once
// Edits of the input line: typed characters and the editing operations by grapheme, word and
// line, with the completion lists' dismissal marks kept consistent.

#include "app/actions/action.hpp"
#include "app/events/app_event.hpp"
#include "app/input/input_line.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

// Applies one edit; true when the text changed (cursor movements never change it).
bool input_edit_apply(InputLine& line, const InputEdit& edit);

// Applies the edit to the open conversation's input; false when none is open.
bool input_edit(AppState& state, const InputEdit& edit, const Now& now);

// Up in an empty input: the messages pane takes the focus and selects the anchored or newest message.
void input_up_select_message(AppState& state);

}  // namespace ovla::app
