#pragma once
// The 29 user settings: the SettingsRecord that holds them, the value types, and the fixed table
// of descriptors (key, help text, getter, setter and, for the 27 the settings list offers, its
// label and kind) through which every setting is read or written by name. Getters and setters
// work on a SettingsRecord alone, so the same rows serve the live settings, a configuration being
// read and the defaults.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/keys/bindings.hpp"

namespace ovla::app {

// Every enumeration is stored as the position of its value; the text form is its name.
enum class ColourMode : std::uint8_t { Auto, Truecolor, Colours256, Colours16 };
enum class EmojiMode : std::uint8_t { Auto, Full, Compatible };
enum class MessageLayout : std::uint8_t { Bubbles, Irc };
enum class BubbleStyle : std::uint8_t { Auto, Rounded, Bar, Mixed };
enum class MessageDensity : std::uint8_t { Comfortable, Compact };
enum class TimestampStyle : std::uint8_t { Absolute, Relative, Off };
enum class AutoDownload : std::uint8_t { Images, All, Off };
enum class InlineImages : std::uint8_t { Auto, Kitty, Sixel, Iterm2, Halfblocks, Off };
enum class TranscriptionMode : std::uint8_t { Off, Local, Remote };
enum class DesktopNotifications : std::uint8_t { Auto, Osc, Native, Off };
enum class NotificationPrivacy : std::uint8_t { None, Sender, Preview };

// The names of an enumeration's values, in order ("auto", "truecolor", "256", "16").
template <typename E>
std::span<const std::string_view> enum_names();

template <>
std::span<const std::string_view> enum_names<ColourMode>();
template <>
std::span<const std::string_view> enum_names<EmojiMode>();
template <>
std::span<const std::string_view> enum_names<MessageLayout>();
template <>
std::span<const std::string_view> enum_names<BubbleStyle>();
template <>
std::span<const std::string_view> enum_names<MessageDensity>();
template <>
std::span<const std::string_view> enum_names<TimestampStyle>();
template <>
std::span<const std::string_view> enum_names<AutoDownload>();
template <>
std::span<const std::string_view> enum_names<InlineImages>();
template <>
std::span<const std::string_view> enum_names<TranscriptionMode>();
template <>
std::span<const std::string_view> enum_names<DesktopNotifications>();
template <>
std::span<const std::string_view> enum_names<NotificationPrivacy>();

// The name of one value.
template <typename E>
std::string_view enum_name(E value) {
  return enum_names<E>()[static_cast<std::size_t>(value)];
}

// The OpenAI transcription address, the default endpoint of remote transcription.
inline constexpr std::string_view openai_transcription_url = "https://api.openai.com/v1/audio/transcriptions";

// The nine "voice." settings; transcription requests carry them whole.
struct VoiceSettings {
  std::string player = "auto";
  std::string transcribe_command = "whisper";
  std::string transcribe_model = "small";
  std::string transcribe_remote_model = "gpt-4o-mini-transcribe";
  std::string transcribe_url = std::string(openai_transcription_url);
  std::string transcribe_language;  // empty: detect
  std::uint32_t transcribe_max_secs = 300;
  bool auto_transcribe = false;
  TranscriptionMode mode = TranscriptionMode::Off;
  bool operator==(const VoiceSettings&) const = default;
};

VoiceSettings voice_settings_default();

// One configuration: a fresh record holds every default.
struct SettingsRecord {
  std::string theme = "ovla-dark";
  VoiceSettings voice;
  std::vector<BindingOverride> binding_overrides;  // the [keybindings.<context>] lines, in file order
  bool bell = true;
  bool title = true;
  NotificationPrivacy privacy = NotificationPrivacy::Sender;
  DesktopNotifications desktop = DesktopNotifications::Auto;
  MessageLayout layout = MessageLayout::Bubbles;
  bool bubble_padding = true;
  bool match_widths = true;
  MessageDensity density = MessageDensity::Compact;
  TimestampStyle timestamps = TimestampStyle::Relative;
  BubbleStyle bubble_style = BubbleStyle::Auto;
  EmojiMode emoji = EmojiMode::Auto;
  ColourMode colours = ColourMode::Auto;
  bool reduce_motion = false;
  bool allowlist = false;
  bool paste_from_system = true;
  AutoDownload auto_download = AutoDownload::Images;
  InlineImages inline_images = InlineImages::Auto;
  bool mouse = true;
  bool update_checks = false;
  bool operator==(const SettingsRecord&) const = default;
};

// What a getter renders and what SaveSetting carries: nothing, a text, a boolean or a
// non-negative 32-bit integer.
struct SettingValue {
  std::variant<std::monostate, std::string, bool, std::uint32_t> value;

  static SettingValue text(std::string t) { return {std::move(t)}; }
  static SettingValue boolean(bool b) { return {b}; }
  static SettingValue integer(std::uint32_t n) { return {n}; }
  bool is_nothing() const { return std::holds_alternative<std::monostate>(value); }
  bool operator==(const SettingValue&) const = default;
};

// The TOML text of a value as the configuration file holds it: a text as a TOML string
// ("\"ovla-dark\""), an integer in decimal, a boolean as true or false; empty for nothing.
std::string setting_value_display(const SettingValue& value);

// One value of the configuration document, as a setter receives it. Strings, integers, floats and
// booleans are read; every other TOML value (date-time, array, inline table) only needs its TOML
// text, for the setter's error message.
struct ConfigValue {
  struct Other {
    std::string toml_text;
    bool operator==(const Other&) const = default;
  };
  std::variant<std::string, std::int64_t, double, bool, Other> value;

  static ConfigValue string(std::string s) { return {std::move(s)}; }
  static ConfigValue integer(std::int64_t n) { return {n}; }
  static ConfigValue floating(double d) { return {d}; }
  static ConfigValue boolean(bool b) { return {b}; }
  static ConfigValue other(std::string toml_text) { return {Other{std::move(toml_text)}}; }
  bool operator==(const ConfigValue&) const = default;
};

// The value written as TOML, trimmed: strings with their quotes, numbers and booleans bare.
std::string config_value_text(const ConfigValue& value);

// A SettingValue as a document value: text to string, boolean to boolean, integer to integer.
ConfigValue config_value_from(const SettingValue& value);

// The settings the settings list offers, in the order it numbers them: a row's number is its
// setting's position here.
enum class ListedSetting : std::uint8_t {
  Colours,
  Emoji,
  Layout,
  BubbleStyle,
  BubblePadding,
  MatchWidths,
  Density,
  Timestamps,
  ReduceMotion,
  Bell,
  WindowTitle,
  Desktop,
  Privacy,
  AllowlistMode,
  InlineImages,
  AutoDownload,
  Transcription,
  AutoTranscribe,
  MaxSeconds,
  LocalModel,
  Language,
  Command,
  Endpoint,
  RemoteModel,
  Mouse,
  PasteFromSystem,
  UpdateChecks,
};
inline constexpr std::uint8_t listed_setting_count = static_cast<std::uint8_t>(ListedSetting::UpdateChecks) + 1;

// The settings-list row of a listed setting.
constexpr std::uint8_t listed_row(ListedSetting setting) { return static_cast<std::uint8_t>(setting); }

// How the settings list changes a setting: a switch flips, a list offers values, a list with
// custom also takes a typed value.
enum class SettingsRowKind : std::uint8_t { Toggle, List, ListWithCustom };

// A setting's place in the settings list.
struct SettingListing {
  ListedSetting setting;
  std::string_view label;  // "Message layout"
  SettingsRowKind kind;
};

using SettingGetter = SettingValue (*)(const SettingsRecord&);
// Stores the value and succeeds, or leaves the record unchanged and gives the error text.
using SettingSetter = std::expected<void, std::string> (*)(SettingsRecord&, const ConfigValue&);

struct SettingDescriptor {
  std::string_view key;   // "messages.layout", or a bare top-level name ("theme")
  std::string_view help;  // one line for the configuration template and the palette
  SettingGetter get;
  SettingSetter set;
  std::optional<SettingListing> listing;  // none for settings only the file holds
};

// The 29 rows in table order, the order of the configuration file.
std::span<const SettingDescriptor> settings_table();

// The row whose key equals `key` exactly, or none.
const SettingDescriptor* setting_row(std::string_view key);

// The row of a listed setting (every listed setting has exactly one).
const SettingDescriptor& listed_setting_row(ListedSetting setting);

// The row of a settings-list row number; none from listed_setting_count on.
const SettingDescriptor* listed_setting_row(std::uint8_t row);

// The value the row's getter renders; none when no row has the key.
std::optional<SettingValue> setting_get(const SettingsRecord& settings, std::string_view key);

// One problem met while reading or applying a configuration; `error` marks a refused value.
struct ConfigProblem {
  std::string text;
  bool error = false;
  bool operator==(const ConfigProblem&) const = default;
};

struct ConfigReadOutcome {
  SettingsRecord config;
  std::vector<ConfigProblem> problems;
};

// Reads a configuration file's text on top of the settings in force; never fails (problems are
// reported instead). The reader belongs with the rest of the configuration file's code, above the
// interface: start-up hands it to the app state.
using ConfigReader = ConfigReadOutcome (*)(std::string_view text, const SettingsRecord& current);

// Runs the row's setter with the value as a document value; "unknown setting {}" for an unknown
// key. A refused value leaves the record unchanged.
std::expected<void, std::string> setting_set(SettingsRecord& settings, std::string_view key, const SettingValue& value);

}  // namespace ovla::app
