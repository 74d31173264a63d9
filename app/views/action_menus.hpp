#pragma once
// The rows of the three action menus: the selected message's, the conversation's and the
// mute-duration menu.

#include <vector>

#include "app/state/overlay.hpp"
#include "app/views/overlay_frame.hpp"

namespace ovla::app::views {

// One row per entry the menu carries, in order, with the entry's label and key (the key only on
// the first row it runs).
std::vector<MenuRow> message_menu_rows(const Overlay::MessageMenu& menu);
std::vector<MenuRow> conversation_menu_rows(const std::vector<ConversationCommand>& commands);
// "1 hour", "8 hours", "1 day", "1 week", "Until unmuted", keys 1 to 5.
std::vector<MenuRow> mute_menu_rows();
// The disappearing-messages timers, the conversation's `current` one marked "✓".
std::vector<MenuRow> disappearing_menu_rows(std::uint32_t current);

MenuRow message_action_row(const MessageAction& action);
MenuRow conversation_command_row(const ConversationCommand& command);

}  // namespace ovla::app::views
