#pragma once
// Message actions: what the user does to one message of the open conversation (reply, react,
// copy, forward, info, edit, delete, links, voice notes, attachments, retry), and the jumps to
// the unread marker and to a message found by search.

#include <cstddef>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

// The most links of one message offered as actions.
inline constexpr std::size_t message_links_offered = 5;

// The loaded message of the open conversation with this key, searched from the newest; null
// when no conversation is open or the message is not loaded.
const core::MessageRecord* loaded_message(const AppState& state, const MessageKey& key);

void message_action_run(AppState& state, const MessageKey& key, const MessageAction& action, const Now& now,
                        Effects& out);

// Asks to confirm deleting one of the account's own messages for everyone; the footer says why
// not for another's or without the backend's support. One still sending can be deleted: the box says whether its
// send is withdrawn or followed by the deletion.
void message_delete_confirm(AppState& state, const MessageKey& key, const Now& now);

// Starts editing one of the account's own messages.
void message_edit_begin(AppState& state, const MessageKey& key, const Now& now, Effects& out);

// Selects the message at the unread marker, loading it first when needed.
void unread_jump(AppState& state, const Now& now, Effects& out);

// Shows a message found by search in its conversation.
void message_jump(AppState& state, const ConversationId& conversation, const MessageKey& key, const Now& now,
                  Effects& out);

}  // namespace ovla::app
