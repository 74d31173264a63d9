/*
 * Supplies what the settings list shows: each row's facts, the values it offers and the text of
 * its current value. A row number indexes a table built from the settings' descriptors and is also
 * cast to ListedSetting to find the row's values. Each offered value carries a ready SettingChoice
 * and a mark telling whether it is the current one; the marks are worked out from the state at
 * each call, so a list goes stale once a setting changes. The value text is taken from the same
 * lists, which keeps notices and palette in one wording. The state is only read here.
 */
#include "app/update/settings_rows.hpp"

#include <array>

#include "app/state/lookups.hpp"

namespace ovla::app {
namespace {

using K = SettingChoice::Kind;

// The rows' facts, gathered from the settings' descriptors.
const std::array<SettingsRowInfo, settings_row_count>& rows() {
  // Filled at the first call, not at program start, so it doesn't depend on the order in which
  // statics of other files are set up.
  static const std::array<SettingsRowInfo, settings_row_count> table = [] {
    std::array<SettingsRowInfo, settings_row_count> out{};
    for (std::uint8_t row = 0; row < settings_row_count; ++row) {
      // Neither pointer is checked: each row below settings_row_count must have a descriptor, and
      // that descriptor a listing.
      const SettingDescriptor& descriptor = *listed_setting_row(row);
      out[row] = {descriptor.listing->label, descriptor.key, descriptor.listing->kind, descriptor.listing->setting};
    }
    return out;
  }();
  return table;
}

// The code is what the setting stores, the name is what the row shows. After the first entry they
// are sorted by name; the array's size has to grow with a new entry.
constexpr std::array<TranscriptionLanguage, 18> languages{{
    {"", "auto-detect"},
    {"ar", "Arabic"},
    {"zh", "Chinese"},
    {"nl", "Dutch"},
    {"en", "English"},
    {"fr", "French"},
    {"de", "German"},
    {"hi", "Hindi"},
    {"it", "Italian"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"pl", "Polish"},
    {"pt", "Portuguese"},
    {"ro", "Romanian"},
    {"ru", "Russian"},
    {"es", "Spanish"},
    {"tr", "Turkish"},
    {"uk", "Ukrainian"},
}};

// Order matters in both lists: the first model is the one transcription_endpoint_set takes when
// the current model isn't offered by the endpoint.
constexpr std::array<std::string_view, 3> openai_models{"gpt-4o-mini-transcribe", "gpt-4o-transcribe", "whisper-1"};
constexpr std::array<std::string_view, 2> groq_models{"whisper-large-v3-turbo", "whisper-large-v3"};

// A label's position is the enumerator's value, both in the choice and in the current mark, so
// labels must follow the enum's order. A current value of 2 marks the third label.
template <typename E>
std::vector<SettingValueItem> enum_items(K kind, E current, std::span<const std::string_view> labels) {
  std::vector<SettingValueItem> items;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    items.push_back({std::string(labels[i]), setting_choice(kind, static_cast<std::uint8_t>(i)),
                     static_cast<std::size_t>(current) == i});
  }
  return items;
}

// Uses the same names whose count enum_of checks when the choice is applied, so each index offered
// here is accepted there.
template <typename E>
std::vector<SettingValueItem> enum_items(K kind, E current) {
  return enum_items(kind, current, enum_names<E>());
}

std::vector<SettingValueItem> flag_items(K kind, bool current) {
  return {{"on", setting_choice(kind, true), current}, {"off", setting_choice(kind, false), !current}};
}

// Marks by exact comparison. A value set by hand that isn't in the list leaves all items unmarked.
std::vector<SettingValueItem> text_items(K kind, std::span<const std::string_view> values, const std::string& current) {
  std::vector<SettingValueItem> items;
  for (std::string_view v : values)
    items.push_back({std::string(v), setting_choice(kind, std::string(v)), v == current});
  return items;
}

// What "auto" inline images would draw now.
std::string inline_images_auto_text(const AppState& state) {
  // The tests go from the overriding limit down to the protocol found: a terminal with kitty
  // graphics but resolved to 256 colours reads "halfblocks: 256 colours".
  const std::uint8_t depth = colour_mode_resolve(state);
  if (depth == 1) return "halfblocks: 256 colours";
  if (depth == 2) return "off: 16 colours";
  // Asked before the plain flag below, because an obstacle brings a reason that can be shown.
  if (state.terminal_check.report.graphics_obstacle)
    return "halfblocks: " + *state.terminal_check.report.graphics_obstacle;
  if (state.terminal_check.report.graphics_ruled_out) return "halfblocks";
  switch (state.graphics) {
    case GraphicsProtocol::Kitty: return "kitty";
    case GraphicsProtocol::Sixel: return "sixel";
    case GraphicsProtocol::Iterm2: return "iterm2";
    case GraphicsProtocol::Pending:
    case GraphicsProtocol::None: break;
  }
  return "halfblocks";
}

}  // namespace

// Matches the whole address exactly; even an added slash gives the empty list. The spans point to
// constants and stay valid.
std::span<const std::string_view> endpoint_models(std::string_view url) {
  if (url == openai_transcription_url) return openai_models;
  if (url == groq_transcription_url) return groq_models;
  return {};
}

// Null past the last row, which callers have to check. Otherwise the pointer is into the static
// table and stays valid.
const SettingsRowInfo* settings_row(std::uint8_t row) { return row < settings_row_count ? &rows()[row] : nullptr; }

std::span<const TranscriptionLanguage> transcription_languages() { return languages; }

// The overload picks the type stored in the choice, so the argument's type must be exact: a string
// literal would go to the bool overload, and a plain int is ambiguous. Hence the casts and
// std::string(...) at the calls.
SettingChoice setting_choice(SettingChoice::Kind kind, std::uint8_t value) { return {kind, value}; }
SettingChoice setting_choice(SettingChoice::Kind kind, bool value) { return {kind, value}; }
SettingChoice setting_choice(SettingChoice::Kind kind, std::uint32_t value) { return {kind, value}; }
SettingChoice setting_choice(SettingChoice::Kind kind, std::string value) { return {kind, std::move(value)}; }

std::string_view colour_depth_label(std::uint8_t depth) {
  switch (depth) {
    case 1: return "256 colours";
    case 2: return "16 colours";
    default: return "truecolor";
  }
}

std::vector<SettingValueItem> settings_row_values(const AppState& state, std::uint8_t row) {
  const SettingsRecord& s = state.settings;
  const VoiceSettings& v = s.voice;
  // Checked before the cast below, so that a row out of range gives an empty list.
  if (row >= settings_row_count) return {};
  switch (static_cast<ListedSetting>(row)) {
    case K::Colours: {
      // Has to be a named string: labels holds only a view of it, until enum_items copies the
      // text. It tells the detected depth, not the resolved one, which depends on the mode chosen.
      const std::string first =
          "auto (" + std::string(colour_depth_label(static_cast<std::uint8_t>(state.colour_depth))) + " detected)";
      const std::array<std::string_view, 4> labels{first, "truecolor", "256", "16 (system theme)"};
      return enum_items(K::Colours, s.colours, labels);
    }
    case K::Emoji: return enum_items(K::Emoji, s.emoji);
    case K::Layout: return enum_items(K::Layout, s.layout);
    case K::BubbleStyle: return enum_items(K::BubbleStyle, s.bubble_style);
    case K::BubblePadding: return flag_items(K::BubblePadding, s.bubble_padding);
    case K::MatchWidths: return flag_items(K::MatchWidths, s.match_widths);
    case K::Density: return enum_items(K::Density, s.density);
    case K::Timestamps: return enum_items(K::Timestamps, s.timestamps);
    case K::ReduceMotion: return flag_items(K::ReduceMotion, s.reduce_motion);
    case K::Bell: return flag_items(K::Bell, s.bell);
    case K::WindowTitle: return flag_items(K::WindowTitle, s.title);
    case K::Desktop: return enum_items(K::Desktop, s.desktop);
    case K::Privacy: return enum_items(K::Privacy, s.privacy);
    case K::AllowlistMode: return flag_items(K::AllowlistMode, state.allowlist_mode);
    case K::InlineImages: {
      const std::string first = "auto (" + inline_images_auto_text(state) + ")";
      const std::array<std::string_view, 6> labels{first, "kitty", "sixel", "iterm2", "halfblocks", "off"};
      return enum_items(K::InlineImages, s.inline_images, labels);
    }
    case K::AutoDownload: return enum_items(K::AutoDownload, s.auto_download);
    case K::Transcription: return enum_items(K::Transcription, v.mode);
    case K::AutoTranscribe: return flag_items(K::AutoTranscribe, v.auto_transcribe);
    case K::MaxSeconds: {
      // The seconds are typed as std::uint32_t so that setting_choice stores the type number_of
      // reads.
      constexpr std::array<std::pair<std::string_view, std::uint32_t>, 6> limits{
          {{"30 s", 30}, {"1 min", 60}, {"2 min", 120}, {"5 min", 300}, {"10 min", 600}, {"30 min", 1800}}};
      std::vector<SettingValueItem> items;
      for (const auto& [label, secs] : limits) {
        items.push_back({std::string(label), setting_choice(K::MaxSeconds, secs), v.transcribe_max_secs == secs});
      }
      return items;
    }
    case K::LocalModel: {
      constexpr std::array<std::string_view, 5> models{"tiny", "base", "small", "medium", "turbo"};
      return text_items(K::LocalModel, models, v.transcribe_model);
    }
    case K::Language: {
      std::vector<SettingValueItem> items;
      for (const TranscriptionLanguage& l : languages) {
        items.push_back(
            {std::string(l.name), setting_choice(K::Language, std::string(l.code)), l.code == v.transcribe_language});
      }
      return items;
    }
    case K::Command: {
      constexpr std::array<std::string_view, 2> commands{"whisper", "whisper-cli"};
      return text_items(K::Command, commands, v.transcribe_command);
    }
    case K::Endpoint:
      return {{"OpenAI", setting_choice(K::Endpoint, std::string(openai_transcription_url)),
               v.transcribe_url == openai_transcription_url},
              {"Groq", setting_choice(K::Endpoint, std::string(groq_transcription_url)),
               v.transcribe_url == groq_transcription_url}};
    // The list follows the endpoint set at this moment; an endpoint that isn't a preset offers no
    // models.
    case K::RemoteModel:
      return text_items(K::RemoteModel, endpoint_models(v.transcribe_url), v.transcribe_remote_model);
    case K::Mouse: return flag_items(K::Mouse, s.mouse);
    case K::PasteFromSystem: return flag_items(K::PasteFromSystem, s.paste_from_system);
    case K::UpdateChecks: return flag_items(K::UpdateChecks, s.update_checks);
  }
  return {};
}

// The label of the marked item comes first. A text setting outside its list is shown as it stands:
// the model "small" is found as a label, while "large" isn't offered and comes from the settings
// themselves.
std::string settings_row_value_text(const AppState& state, std::uint8_t row) {
  for (const SettingValueItem& item : settings_row_values(state, row)) {
    if (item.current) return item.label;
  }
  const SettingsRowInfo* info = settings_row(row);
  if (!info) return "";
  const std::optional<SettingValue> value = setting_get(state.settings, info->key);
  if (value) {
    if (const auto* text = std::get_if<std::string>(&value->value)) return *text;
  }
  return "";
}

// A toggle row carries its action directly; other rows open a section with their values, which
// needs the row number to know whose values to list.
PalettePayload settings_row_payload(std::uint8_t row) {
  const SettingsRowInfo* info = settings_row(row);
  if (info && info->kind == SettingsRowKind::Toggle) return {PalettePayload::ToggleSetting{row}};
  PaletteSection section = PaletteSection::of(PaletteSection::Kind::SettingValues);
  section.row = row;
  return {PalettePayload::OpenSection{section}};
}

}  // namespace ovla::app
