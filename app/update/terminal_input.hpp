#pragma once
// Terminal input: focus changes, keys (completion lists first, then bindings or the overlay and
// palette mappings), mouse events matched against the last frame, pasted text and resizes.

#include <optional>

#include "app/events/terminal_input.hpp"
#include "app/update/effects.hpp"

namespace ovla::app {

// The Terminal branch of the update step; ends with the effects of read_receipts_flush.
void terminal_input_apply(AppState& state, const TerminalInput& input, const Now& now, Effects& out);

// The action of a key pressed while an overlay is open (the reaction picker with a search text
// uses the prompt mapping), or none.
std::optional<Action> overlay_key_action(const Overlay& overlay, const KeyEvent& event);

}  // namespace ovla::app
