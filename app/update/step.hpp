#pragma once
// Operations of the update step that many event and action handlers share: read receipts owed by
// the open conversation, the typing indicator, quitting, the terminal check and error notices.

#include <optional>
#include <string_view>

#include "app/update/effects.hpp"

namespace ovla::app {

// When the open conversation is seen and owes receipts: clears the row's unread count and appends
// MarkConversationRead then SendReadReceipts with the owed keys.
void read_receipts_flush(AppState& state, Effects& out);

// After a change of the open conversation's input: sends typing-started (at most every 10 s)
// while text is there, typing-stopped once it is emptied.
void typing_indicator_update(AppState& state, const Now& now, Effects& out);

// Sets the quit flag; settles the typing indicator, playback and the draft first.
void quit(AppState& state, Effects& out);

// Asks for a new terminal check (CheckTerminal) unless nothing depends on it or one was asked for
// less than 2 s ago. Callers that need it at once clear `terminal_check.last_request` first.
void terminal_check_request(AppState& state, const Now& now, Effects& out);

// With an error: the error notice "{operation}: {error}". Without: nothing.
void footer_error(AppState& state, std::string_view operation, const std::optional<std::string>& error);
void footer_error(AppState& state, std::string_view operation, const std::optional<AppError>& error);

}  // namespace ovla::app
