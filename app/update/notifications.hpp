#pragma once
// Whether a new message rings the bell and raises a desktop notification, and what it shows.

#include "app/update/effects.hpp"

namespace ovla::app {

// Nothing, Bell, or Bell then Notify; at most one every 2 s.
void message_notify(AppState& state, const core::MessageRecord& message, const ConversationRow& row, const Now& now,
                    Effects& out);

// Longest notification body in characters (then "…").
inline constexpr std::size_t notification_body_limit = 200;

}  // namespace ovla::app
