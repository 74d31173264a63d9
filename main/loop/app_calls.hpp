#pragma once
// What the loop calls of the update step.

#include <optional>
#include <string>
#include <vector>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/settings/settings.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

// One event in, the state changed, the effects to carry out in order.
Effects app_update(AppState& state, const AppEvent& event, const Now& now);

}  // namespace ovla::app

namespace ovla::loop {

// The first application of the configuration: settings, bindings and theme into the state, the
// start-up notes reported; returns the effects to carry out.
app::Effects settings_apply_initial(app::AppState& state, app::SettingsRecord settings, std::vector<std::string> notes);

// The earliest instant at which a timed part of the state lapses.
std::optional<app::Instant> app_next_deadline(const app::AppState& state);

}  // namespace ovla::loop
