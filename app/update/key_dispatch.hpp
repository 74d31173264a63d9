#pragma once
// Key action dispatch: carries out one Action (from a key, a palette command or a click) on the
// state and appends the effects it needs.

#include "app/actions/action.hpp"
#include "app/update/effects.hpp"

namespace ovla::app {

void key_action_dispatch(AppState& state, const Action& action, const Now& now, Effects& out);

// The first voice-note attachment of a message, by index.
std::optional<std::uint64_t> first_voice_note(const core::MessageRecord& message);

}  // namespace ovla::app
