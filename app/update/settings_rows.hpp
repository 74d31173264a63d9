#pragma once
// The rows of the palette's settings list, one per listed setting (label, configuration key and
// kind from the setting's descriptor), the value list a row offers (with the item in effect
// marked) and the text shown as its value.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"

namespace ovla::app {

inline constexpr std::uint8_t settings_row_count = listed_setting_count;

// The preset transcription endpoints and their models.
inline constexpr std::string_view groq_transcription_url = "https://api.groq.com/openai/v1/audio/transcriptions";
std::span<const std::string_view> endpoint_models(std::string_view url);  // empty for other endpoints

struct SettingsRowInfo {
  std::string_view label;
  std::string_view key;
  SettingsRowKind kind;
  SettingChoice::Kind choice;
};

// The row's facts; nullptr from settings_row_count on.
const SettingsRowInfo* settings_row(std::uint8_t row);

struct SettingValueItem {
  std::string label;
  SettingChoice choice;
  bool current = false;
  bool operator==(const SettingValueItem&) const = default;
};

// The row's value list, in order; at most one item is current.
std::vector<SettingValueItem> settings_row_values(const AppState& state, std::uint8_t row);

// The label of the current item; else the setting's text when the getter renders a text; else "".
std::string settings_row_value_text(const AppState& state, std::uint8_t row);

// The palette entry payload of a row in the settings list.
PalettePayload settings_row_payload(std::uint8_t row);

// The 18 transcription languages (code, name), auto-detection first.
struct TranscriptionLanguage {
  std::string_view code;
  std::string_view name;
};
std::span<const TranscriptionLanguage> transcription_languages();

// A choice's value in the form the choice's kind carries.
SettingChoice setting_choice(SettingChoice::Kind kind, std::uint8_t value);
SettingChoice setting_choice(SettingChoice::Kind kind, bool value);
SettingChoice setting_choice(SettingChoice::Kind kind, std::uint32_t value);
SettingChoice setting_choice(SettingChoice::Kind kind, std::string value);

// The label of a colour depth: "truecolor", "256 colours", "16 colours".
std::string_view colour_depth_label(std::uint8_t depth);

}  // namespace ovla::app
