#pragma once
// Hands the effects of one update to their executors, in list order.

#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"
#include "main/seam/system_effect.hpp"

namespace ovla::loop {

// Each effect goes to system_effect_run; one that could not be handed over (its worker has ended)
// is dropped with ERROR "a worker task stopped; dropping an effect".
void effect_dispatch(EffectRunner& runner, app::Effects effects, const app::AppState& state);

}  // namespace ovla::loop
