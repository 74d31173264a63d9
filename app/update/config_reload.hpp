#pragma once
// Putting a freshly read configuration into effect: key bindings from the defaults and the
// overrides, the theme check, the settings and what their changes imply, and the problems found,
// reported in the log and the footer once each.

#include <string>
#include <vector>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

// `initial` for the first apply at start-up (no "Settings reloaded", probes the transcriber and
// loads the stored update-check state); otherwise a file change or a reset.
void settings_reload(AppState& state, SettingsRecord config, std::vector<ConfigProblem> problems, bool initial,
                     const Now& now, Effects& out);

}  // namespace ovla::app
