#pragma once
// The update check's schedule and the one-time announcement of a newer release.

#include "app/update/effects.hpp"

namespace ovla::app {

// The stored state or a check's outcome.
void update_state_apply(AppState& state, const event::UpdateState& event, const Now& now, Effects& out);
// From the tick: starts a check when one is due.
void update_check_due(AppState& state, const Now& now, Effects& out);
// Makes a newer release at least 1 hour old available and announces it once.
void update_announce(AppState& state, const Now& now);
// After the setting changed: off forgets the planned check and the announcement; on starts a
// check at once when checks are possible and none is running.
void update_checks_follow(AppState& state, Effects& out);
// The setting is on, the run uses a real account and the build offers checks.
bool update_checks_enabled(const AppState& state);

}  // namespace ovla::app
