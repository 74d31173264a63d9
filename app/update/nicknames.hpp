#pragma once
// Nicknames: names the user gives people in this program only.

#include <optional>
#include <string>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

// Sets the person's nickname, or removes it for none or an empty text, and stores the change.
void nickname_set(AppState& state, const ServiceId& person, const std::optional<std::string>& nickname, const Now& now,
                  Effects& out);

}  // namespace ovla::app
