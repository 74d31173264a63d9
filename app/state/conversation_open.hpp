#pragma once
// The three operations every path to a conversation shares: opening one (closing the previous),
// keeping the unsent input as a draft, and finding or creating a conversation's list row.

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

// Switches the messages pane to `target` (which is not the open conversation), with the focus on
// the input and the list's cursor on it. The leaving conversation's typing marker, playback and
// draft are settled first; then LoadMessages, SaveLastOpenConversation and, when it had unread
// messages, MarkConversationRead at now.
Effects conversation_open(AppState& state, const ConversationId& target, const Now& now);

// Keeps the open conversation's changed input as its row's draft and saves the row's state.
// Nothing when no conversation is open, a message is being edited, or the input is unchanged.
Effects draft_stash(AppState& state);

// The conversation's row, appended with defaults (title and phone from what is known) when new.
// The caller re-sorts the list when a row was added.
ConversationRow& conversation_row_ensure(AppState& state, const ConversationId& conversation);

}  // namespace ovla::app
