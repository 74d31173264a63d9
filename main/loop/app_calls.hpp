#pragma once
// What the loop calls of the update step, and the earliest moment at which a timed part of the
// state lapses.

#include <optional>

#include "app/state/app_state.hpp"
#include "app/update/config_reload.hpp"
#include "app/update/update.hpp"

namespace ovla::loop {

// The minimum of: 1 s after the open conversation's last edit (the draft is kept), 3 s after its
// last typing activity (typing stopped is sent), the footer notice's deadline, the next whole
// second of a playing voice note, 15 s after each typing indicator shown, the next update check,
// the next expiry pass (the next expiry is a wall-clock time: `now` places it on the steady clock).
std::optional<app::Instant> app_next_deadline(const app::AppState& state, const app::Now& now);

}  // namespace ovla::loop
