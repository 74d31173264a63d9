#pragma once
// Operations of the update step that many event and action handlers share: read receipts owed by
// the open conversation, the typing indicator, leaving a conversation and quitting, the terminal
// check, the emoji setting and error notices.

#include <optional>
#include <string_view>

#include "app/update/effects.hpp"

namespace ovla::app {

// When the open conversation is seen and owes receipts: clears the row's unread count and appends
// MarkConversationRead (at now: the timers of what it reads start) then SendReadReceipts with the
// owed keys.
void read_receipts_flush(AppState& state, const Now& now, Effects& out);

// After a change of the open conversation's input: sends typing-started (at most every 10 s)
// while text is there, typing-stopped once it is emptied.
void typing_indicator_update(AppState& state, const Now& now, Effects& out);

// Before the open conversation is left: typing-stopped when typing was sent, playback stopped,
// the draft stashed.
void open_conversation_settle(AppState& state, Effects& out);

// Sets the quit flag; settles the typing indicator, playback and the draft first.
void quit(AppState& state, Effects& out);

// The emoji form follows the terminal check: the emoji setting, or `--emoji` when given, is "auto".
bool emoji_follows_terminal(const AppState& state);

// Asks for a new terminal check (CheckTerminal) unless nothing depends on it or one was asked for
// less than 2 s ago. Callers that need it at once clear `terminal_check.last_request` first.
void terminal_check_request(AppState& state, const Now& now, Effects& out);
// A terminal check at once (unless nothing depends on it).
void terminal_recheck(AppState& state, const Now& now, Effects& out);

// The emoji setting in effect, for a mode the command line did not fix: "auto" asks the terminal
// again; "full" and "compatible" draw so at once (with a full repaint when that changes).
void emoji_setting_follow(AppState& state, const Now& now, Effects& out);

// With an error: the error notice "{operation}: {error}". Without: nothing.
void footer_error(AppState& state, std::string_view operation, const std::optional<std::string>& error);
void footer_error(AppState& state, std::string_view operation, const std::optional<AppError>& error);

}  // namespace ovla::app
