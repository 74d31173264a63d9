#pragma once
// The update step: one event in, the state changed in place, the ordered list of effects out. It
// performs no input or output and reads no clock: `now` carries the readings of both clocks.

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

// Applies `event` to `state` and returns what the rest of the program must do, in order.
// Every event is consumed; none is refused.
Effects app_update(AppState& state, const AppEvent& event, const Now& now);

}  // namespace ovla::app
