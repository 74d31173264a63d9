#pragma once
// Setting a conversation's disappearing-messages timer: the picker of timers, the request it
// sends, and its outcome.

#include <cstdint>

#include "app/update/effects.hpp"

namespace ovla::app {

// Opens the picker for a conversation, its current timer highlighted.
void disappearing_picker_open(AppState& state, const ConversationId& conversation);

// A key while the picker is open: moves, chooses (Enter or the row's number) or closes it.
void disappearing_picker_key(AppState& state, Overlay::DisappearingPicker picker, const Action& key, const Now& now,
                             Effects& out);

// Asks the backend to set the timer (SetExpireTimer), unless it is the conversation's already.
void expire_timer_choose(AppState& state, const ConversationId& conversation, std::uint32_t seconds, const Now& now,
                         Effects& out);

// The backend's answer: the timer shown for the conversation (its notice comes from the backend, as
// an event), or the failure in the footer.
void expire_timer_set_apply(AppState& state, const event::ExpireTimerSet& set, const Now& now);

}  // namespace ovla::app
