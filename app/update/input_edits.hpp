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

// Puts pasted text into the line whole; when the line can't take all of it, nothing of it goes in
// and a notice says so. False then.
bool input_paste(AppState& state, InputLine& line, std::string_view text, const Now& now);

// The mention and emoji lists closed, their choices back to the first.
void composer_marks_clear(OpenConversation& open);

// Editing a sent message ends: the input empty, without mentions or open lists.
void edit_mode_leave(OpenConversation& open);

// The conversation's stored draft put into its input (after edit mode took the input over).
void draft_restore(const AppState& state, OpenConversation& open);

// Up in an empty input: the messages pane takes the focus and selects the anchored or newest message.
void input_up_select_message(AppState& state);

}  // namespace ovla::app
