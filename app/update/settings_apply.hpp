#pragma once
// Applying a chosen setting value: the state changes at once, its consequences follow (terminal
// re-check, download and transcription planning, transcriber probe, update checks), the footer
// confirms and the configuration writer saves the value. Resetting a row to its default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

void setting_apply(AppState& state, const SettingChoice& choice, const Now& now, Effects& out);

// The confirmation notice, then SaveSetting with the key's value as its getter renders it.
void setting_confirm_save(AppState& state, std::string_view key, std::string notice, const Now& now, Effects& out);

// Sets the remote endpoint; a preset endpoint brings one of its own models along.
void transcription_endpoint_set(AppState& state, const std::string& url, const Now& now, Effects& out);

// Puts the row's setting back to its default through a configuration reload.
void setting_reset(AppState& state, std::uint8_t row, const Now& now, Effects& out);

// Why a transcription endpoint is refused, or none: plain http may only reach this computer
// (localhost, 127.0.0.0/8, ::1), so voice notes and the API key never cross a network unencrypted.
std::optional<std::string> transcription_endpoint_problem(std::string_view url);

}  // namespace ovla::app
