#pragma once
// Forwarding a message of the open conversation to another conversation, and switching to a
// conversation by its id.

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

// Opens the palette's "Forward to" list for the message, when it has something to forward.
void forward_begin(AppState& state, const MessageKey& key, const Now& now, Effects& out);

// Sends a copy of the message (its text and downloaded attachments) to the target.
void message_forward(AppState& state, const MessageKey& key, const ConversationId& target, const Now& now,
                     Effects& out);

// Shows the conversation's list view and opens it (nothing to load when it is already open).
void conversation_go(AppState& state, const ConversationId& conversation, const Now& now, Effects& out);

}  // namespace ovla::app
