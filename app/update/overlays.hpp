#pragma once
// Menus and overlays: building the message and conversation menus, the keys of every overlay,
// reacting, deleting for everyone and the message-menu hotkeys.

#include <optional>
#include <string>

#include "app/actions/action.hpp"
#include "app/update/effects.hpp"

namespace ovla::app {

// Opens the message menu on the selected message (nothing when it would be empty).
void message_menu_open(AppState& state);
// Opens a message menu with these entries on the message (the choosers of links, downloads...).
void message_chooser_open(AppState& state, const MessageKey& message, std::vector<MessageAction> actions);

// The commands of a conversation's menu for its present state (empty without a row).
std::vector<ConversationCommand> conversation_menu_commands(const AppState& state, const ConversationId& conversation,
                                                            const Now& now);
void conversation_menu_open(AppState& state, const ConversationId& conversation, const Now& now);

// Adds, replaces or removes the user's own reaction; the local copy first, then SendReaction.
void reaction_toggle(AppState& state, const MessageKey& message, const std::string& emoji, const Now& now,
                     Effects& out);

// Deletes one of the user's loaded messages for everyone; the local copy first, then
// DeleteMessage.
void message_delete_for_everyone(AppState& state, const MessageKey& message, const Now& now, Effects& out);

// Whether a message-menu hotkey character runs an entry.
using MessageActionFilter = bool (*)(const MessageAction&);
std::optional<MessageActionFilter> message_action_hotkey(char32_t c);

// An OverlayKey action for the open overlay.
void overlay_key_apply(AppState& state, const Action& key, const Now& now, Effects& out);

// Text pasted while the reaction picker's search is open goes into that search, character by
// character as if typed; false, and nothing done, when no such search is open.
bool reaction_search_paste(AppState& state, std::string_view text, const Now& now, Effects& out);

}  // namespace ovla::app
