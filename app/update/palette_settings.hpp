#pragma once
// The palette's settings sections: the grouped list of settings rows with their values, disabled
// rows and changed marks, the value list of one row with descriptions and "Custom…", the entry
// that saves a typed value; and toggling and stepping a row's value.

#include <cstdint>
#include <optional>
#include <vector>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

std::vector<PaletteEntry> settings_entries(const AppState& state);
std::vector<PaletteEntry> setting_value_entries(const AppState& state, std::uint8_t row);
std::vector<PaletteEntry> custom_value_entries(const AppState& state, std::uint8_t row);

// The choice of the first item of the row's value list that is not current.
std::optional<SettingChoice> settings_row_toggle_choice(const AppState& state, std::uint8_t row);

// Steps the row's value one item forwards or backwards (wrapping) and applies it.
void settings_row_cycle(AppState& state, std::uint8_t row, bool forward, const Now& now, Effects& out);

// Whether update checks can run at all in this run (a real account, built in, a version that parses).
bool update_checks_possible(const AppState& state);

}  // namespace ovla::app
