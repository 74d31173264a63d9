/*
 * Builds the entries of the palette's settings sections from the current state, and steps a
 * setting through its values. Settings stand in fixed groups under headings, and one that can't be
 * used at present stays listed with the reason in place of its value. The row number ties the
 * parts together: label, payload, value list and disabled reason are all looked up by it. Building
 * entries only reads the state; settings_row_cycle is the one that applies a value, and it then
 * has the palette rebuilt.
 */
#include "app/update/palette_settings.hpp"

#include <array>

#include "app/palette/setting_changed.hpp"
#include "platform/text/properties.hpp"
#include "app/update/attachments.hpp"
#include "app/update/palette.hpp"
#include "app/update/settings_apply.hpp"
#include "app/update/settings_rows.hpp"
#include "app/update/update_check.hpp"
#include "app/versions/project.hpp"
#include "app/versions/version.hpp"

namespace ovla::app {
namespace {

using K = SettingChoice::Kind;

struct Group {
  std::string_view name;
  // Doesn't own its elements. The array behind the braces lives as long as the static table
  // initialised from them, so a Group built elsewhere from a temporary list would be left
  // dangling.
  std::initializer_list<ListedSetting> settings;
};

// The order here is the order on screen, for groups and for the settings in them, and a setting
// not named here gets no row in the list. The size is part of the type: a tenth group needs the 9
// raised, and one group fewer would leave a heading without a name.
const std::array<Group, 9>& groups() {
  static const std::array<Group, 9> table{{
      {"Appearance", {K::Colours, K::Emoji, K::ReduceMotion}},
      {"Messages", {K::Layout, K::Timestamps}},
      {"Bubbles", {K::BubbleStyle, K::BubblePadding, K::MatchWidths, K::Density}},
      {"Notifications", {K::Bell, K::WindowTitle, K::Desktop, K::Privacy}},
      {"Conversations", {K::AllowlistMode}},
      {"Media", {K::InlineImages, K::AutoDownload, K::PasteFromSystem}},
      {"Voice notes",
       {K::Transcription, K::AutoTranscribe, K::MaxSeconds, K::LocalModel, K::Command, K::Endpoint, K::RemoteModel,
        K::Language}},
      {"Input", {K::Mouse}},
      {"Updates", {K::UpdateChecks}},
  }};
  return table;
}

// An empty result means the row can be used. The row number is cast straight to ListedSetting, so
// the two must share their numbering; a number past the last row counts as usable.
std::optional<std::string_view> disabled_reason(const AppState& state, std::uint8_t row) {
  const TranscriptionMode mode = state.settings.voice.mode;
  if (row >= settings_row_count) return std::nullopt;
  switch (static_cast<ListedSetting>(row)) {
    case K::BubbleStyle:
    case K::BubblePadding:
    case K::MatchWidths:
    case K::Density:
      if (state.settings.layout == MessageLayout::Irc) return "bubbles layout only";
      return std::nullopt;
    case K::AutoTranscribe:
    case K::Language:
      if (mode == TranscriptionMode::Off) return "transcription is off";
      return std::nullopt;
    case K::MaxSeconds:
      // The mode is tested before the narrower condition, here and in the cases below, so the
      // reason names what has to change first. With transcription off and automatic transcription
      // off too, the row says "transcription is off".
      if (mode == TranscriptionMode::Off) return "transcription is off";
      if (!state.settings.voice.auto_transcribe) return "when transcribing automatically";
      return std::nullopt;
    case K::LocalModel:
    case K::Command:
      if (mode == TranscriptionMode::Off) return "transcription is off";
      if (mode == TranscriptionMode::Remote) return "local only";
      return std::nullopt;
    case K::Endpoint:
    case K::RemoteModel:
      if (mode == TranscriptionMode::Off) return "transcription is off";
      if (mode == TranscriptionMode::Local) return "remote only";
      return std::nullopt;
    case K::UpdateChecks:
      // The same three conditions as in update_checks_possible, taken apart to give each its
      // reason. A change to one place has to be made in the other.
      if (!state.signal_backend) return "not in the demo";
      if (!state.update_state.checks_allowed) return "not in this build";
      if (!version_parse(program_version())) return "development build";
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Whether the last probe found the configured local command missing.
bool local_command_missing(const AppState& state) {
  const auto& probe = state.palette_value_text;
  // The probe counts only while its command is still the configured one. Without that comparison,
  // a "not found" for the old command would stick to a newly chosen one until the next probe.
  return probe && !probe->found && state.settings.voice.mode == TranscriptionMode::Local &&
         probe->command == path_text(state.settings.voice.transcribe_command);
}

// Gives an empty string where there is nothing to add, as for a value without a known description.
// The value is a variant, so text is null for anything but a string and has to be tested before
// use.
std::string value_description(const AppState& state, const SettingChoice& choice) {
  const auto* text = std::get_if<std::string>(&choice.value);
  switch (choice.kind) {
    case K::Transcription: {
      const auto* v = std::get_if<std::uint8_t>(&choice.value);
      if (!v) return "";
      constexpr std::array<std::string_view, 3> descriptions{
          "voice notes aren't transcribed", "Whisper on this computer", "an API you choose; each chat asks first"};
      // The stored number is the index, so the descriptions must stay in the order of those
      // numbers. A number of 3 or more gives an empty text instead of reading past the array.
      return *v < descriptions.size() ? std::string(descriptions[*v]) : "";
    }
    case K::LocalModel: {
      constexpr std::array<std::pair<std::string_view, std::string_view>, 5> models{{
          {"tiny", "fastest, roughest · 75 MB"},
          {"base", "fast · 140 MB"},
          {"small", "balanced · 460 MB"},
          {"medium", "accurate, slow · 1.5 GB"},
          {"turbo", "most accurate · 1.6 GB, best with a GPU"},
      }};
      for (const auto& [name, description] : models) {
        if (text && *text == name) return std::string(description);
      }
      return "";
    }
    case K::Command:
      if (text && *text == "whisper") return "OpenAI Whisper";
      if (text && *text == "whisper-cli") return "whisper.cpp: the model is a file";
      return "";
    case K::Endpoint:
      if (text && *text == openai_transcription_url) return "api.openai.com";
      if (text && *text == groq_transcription_url) return "api.groq.com";
      return "";
    case K::RemoteModel: {
      const std::string& url = state.settings.voice.transcribe_url;
      if (!text) return "";
      // Model names are described per service, so the configured URL decides which names are
      // looked at. With any other URL no model gets a description, even if its name is known here.
      if (url == groq_transcription_url) {
        if (*text == "whisper-large-v3-turbo") return "fast, cheap";
        if (*text == "whisper-large-v3") return "most accurate";
      } else if (url == openai_transcription_url) {
        if (*text == "gpt-4o-mini-transcribe") return "accurate, cheapest";
        if (*text == "gpt-4o-transcribe") return "most accurate";
        if (*text == "whisper-1") return "the original Whisper";
      }
      return "";
    }
    case K::Language: return text ? *text : "";
    default: return "";
  }
}

}  // namespace

bool update_checks_possible(const AppState& state) {
  return state.signal_backend && state.update_state.checks_allowed && version_parse(program_version()).has_value();
}

std::vector<PaletteEntry> settings_entries(const AppState& state) {
  std::vector<PaletteEntry> entries;
  const bool missing = local_command_missing(state);
  for (const Group& group : groups()) {
    PaletteEntry heading;
    heading.title = std::string(group.name);
    heading.payload = {PalettePayload::Header{}};
    entries.push_back(std::move(heading));
    for (const ListedSetting setting : group.settings) {
      const std::uint8_t row = listed_row(setting);
      // Each setting in the groups needs a row of its own, as info is dereferenced without a test.
      const SettingsRowInfo* info = settings_row(row);
      PaletteEntry e;
      e.title = std::string(info->label);
      e.payload = settings_row_payload(row);
      // The reason takes the place of the value, and a disabled row gets no changed mark even if
      // its setting differs from the default.
      if (const auto reason = disabled_reason(state, row)) {
        e.disabled = true;
        e.detail = std::string(*reason);
      } else {
        e.detail = settings_row_value_text(state, row);
        e.changed = setting_changed(row, state.settings);
        // A missing command is noted on two rows: with its path beside the mode, and briefly on
        // the command's own row. Both rows are enabled then, since missing implies local mode.
        if (missing && setting == K::Transcription)
          e.detail += " · " + path_text(state.settings.voice.transcribe_command) + " not found";
        if (missing && setting == K::Command) e.detail += " · not found";
      }
      entries.push_back(std::move(e));
    }
  }
  return entries;
}

// One entry for each value of the row, in the order of settings_row_values, followed by "Custom…"
// where the row accepts a typed value. An unknown row gives an empty list.
std::vector<PaletteEntry> setting_value_entries(const AppState& state, std::uint8_t row) {
  const SettingsRowInfo* info = settings_row(row);
  if (!info) return {};
  std::vector<PaletteEntry> entries;
  bool any_current = false;
  for (SettingValueItem& item : settings_row_values(state, row)) {
    PaletteEntry e;
    e.title = std::move(item.label);
    e.detail = row == listed_row(K::Emoji) && state.emoji_mode.fixed_by_command_line
                   ? "--emoji decides for now"
                   : value_description(state, item.choice);
    e.current = item.current ? CurrentMark::Yes : CurrentMark::No;
    any_current = any_current || item.current;
    // The choice is moved only now, because the description above still reads it.
    e.payload = {PalettePayload::SetValue{std::move(item.choice)}};
    entries.push_back(std::move(e));
  }
  if (info->kind == SettingsRowKind::ListWithCustom) {
    PaletteSection section = PaletteSection::of(PaletteSection::Kind::CustomValue);
    section.row = row;
    PaletteEntry custom;
    custom.title = "Custom…";
    custom.payload = {PalettePayload::OpenSection{section}};
    // A stored value that matches no listed item must have been typed, so "Custom…" takes the
    // current mark and shows it. With A and B listed and C stored, the entry reads "Custom…" with
    // C beside it.
    if (any_current) {
      custom.current = CurrentMark::No;
    } else {
      const std::optional<SettingValue> value = setting_get(state.settings, info->key);
      const std::string* text = value ? std::get_if<std::string>(&value->value) : nullptr;
      custom.detail = text ? *text : "";
      custom.current = CurrentMark::Yes;
    }
    entries.push_back(std::move(custom));
  }
  return entries;
}

std::vector<PaletteEntry> custom_value_entries(const AppState&, std::uint8_t row) {
  const SettingsRowInfo* info = settings_row(row);
  if (!info) return {};
  PaletteEntry e;
  e.title = "Save as " + platform::text::to_lower_full(info->label);
  e.detail = "enter";
  // Carries the row but not the typed value, which therefore has to be read when the entry is
  // activated.
  e.payload = {PalettePayload::SaveCustomValue{row}};
  return {std::move(e)};
}

// On a row of two values this is the other one. It doesn't step through a longer list: with A, B
// and C, it gives A while B is current and B while A is, so C isn't reached.
std::optional<SettingChoice> settings_row_toggle_choice(const AppState& state, std::uint8_t row) {
  for (SettingValueItem& item : settings_row_values(state, row)) {
    if (!item.current) return std::move(item.choice);
  }
  return std::nullopt;
}

void settings_row_cycle(AppState& state, std::uint8_t row, bool forward, const Now& now, Effects& out) {
  std::vector<SettingValueItem> items = settings_row_values(state, row);
  // Also keeps the modulo below from dividing by zero.
  if (items.empty()) return;
  // Stays 0 when no item is current, as with a typed value: stepping then starts as if from the
  // first item.
  std::size_t position = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].current) {
      position = i;
      break;
    }
  }
  // With three items, forwards from the last is (2 + 1) % 3 = 0 and backwards from the first is (0
  // + 3 - 1) % 3 = 2. The size is added before 1 is taken off because the position is unsigned and
  // would wrap below zero.
  const std::size_t next = forward ? (position + 1) % items.size() : (position + items.size() - 1) % items.size();
  setting_apply(state, items[next].choice, now, out);
  // The entries hold value texts and marks from when they were built, so they have to be made
  // again after the change.
  palette_rebuild(state, settings_row_payload(row), now);
}

}  // namespace ovla::app
