#pragma once
// Whether a setting differs from its default, for the settings list. The settings list refers
// to its settings by row number (a ListedSetting's position).

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/settings/settings.hpp"

namespace ovla::app {

// The configuration key of a setting number; none from listed_setting_count on.
std::optional<std::string_view> setting_number_key(std::uint8_t number);

// True when the setting's rendered value differs from the rendering of its default, so that a
// value written explicitly as the default counts as unchanged.
bool setting_changed(std::uint8_t number, const SettingsRecord& settings);

}  // namespace ovla::app
