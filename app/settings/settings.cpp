/*
 * Maps setting keys to fields of a SettingsRecord through one constant table, whose rows pair a
 * getter and a setter built from the same field accessor. A write enters at setting_set, is turned
 * into a ConfigValue, and reaches the row's setter, which checks type and range before it touches
 * the record. A read goes through the row's getter and comes back as a SettingValue. The rows hold
 * no state of their own, so the caller's record is the only thing that changes. A second index,
 * built from the table on first use, finds rows by their settings-list number.
 */
#include "app/settings/settings.hpp"

#include <array>
#include <limits>

#include "app/settings/toml_text.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"

namespace ovla::app {

// Each expansion specialises enum_names for one enumeration. The names must stand in the order of
// the enumerators, because enum_name indexes with the value and the setter casts the position
// back: "256" at position 2 is ColourMode::Colours256. An enumerator added without a name would
// make enum_name read past the array. The array is static, so the returned span stays valid after
// the call.
#define OVLA_ENUM_NAMES(E, ...)                                \
  template <>                                                  \
  std::span<const std::string_view> enum_names<E>() {          \
    static constexpr std::string_view names[] = {__VA_ARGS__}; \
    return names;                                              \
  }

OVLA_ENUM_NAMES(ColourMode, "auto", "truecolor", "256", "16")
OVLA_ENUM_NAMES(EmojiMode, "auto", "full", "compatible")
OVLA_ENUM_NAMES(MessageLayout, "bubbles", "irc")
OVLA_ENUM_NAMES(BubbleStyle, "auto", "rounded", "bar", "mixed")
OVLA_ENUM_NAMES(MessageDensity, "comfortable", "compact")
OVLA_ENUM_NAMES(TimestampStyle, "absolute", "relative", "off")
OVLA_ENUM_NAMES(AutoDownload, "images", "all", "off")
OVLA_ENUM_NAMES(InlineImages, "auto", "kitty", "sixel", "iterm2", "halfblocks", "off")
OVLA_ENUM_NAMES(TranscriptionMode, "off", "local", "remote")
OVLA_ENUM_NAMES(DesktopNotifications, "auto", "osc", "native", "off")
OVLA_ENUM_NAMES(NotificationPrivacy, "none", "sender", "preview")

#undef OVLA_ENUM_NAMES

VoiceSettings voice_settings_default() { return VoiceSettings{}; }

// Picks the branch at compile time from the alternative held. Text and booleans come out exactly
// as config_value_text writes them, so the two functions need to change together.
std::string setting_value_display(const SettingValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return toml_string_quote(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          // Only the unsigned 32-bit integer is left here, so 300 gives "300" without quotes.
          return std::to_string(v);
        }
      },
      value.value);
}

// Supplies the "not ..." half of a setter's refusal, which is why it has to handle values that no
// setting accepts, such as floats and dates.
std::string config_value_text(const ConfigValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return toml_string_quote(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return toml_float_text(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          // Only Other reaches this branch. It carries TOML text as it was given, so surrounding
          // white space is cut before the text lands in the middle of an error message.
          return std::string(platform::text::trim_white_space(v.toml_text));
        }
      },
      value.value);
}

// Lets a value from the program pass the same setters as one read from the configuration file, so
// the checks exist only once.
ConfigValue config_value_from(const SettingValue& value) {
  return std::visit(
      [](const auto& v) -> ConfigValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // A document has no counterpart for "nothing". As Other it matches none of the types the
          // setters ask for, so each of them refuses it and the record keeps its value.
          return ConfigValue::other("");
        } else if constexpr (std::is_same_v<T, std::string>) {
          return ConfigValue::string(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          // Booleans need their own branch ahead of the last one, which would otherwise turn true
          // into the integer 1 and have it refused by a flag row.
          return ConfigValue::boolean(v);
        } else {
          // Widening from unsigned 32 to signed 64 bits cannot lose anything; the setter narrows
          // it again after its range check.
          return ConfigValue::integer(static_cast<std::int64_t>(v));
        }
      },
      value.value);
}

namespace {

using SetResult = std::expected<void, std::string>;

// Builds the error the setters share. Given the text yes for a flag, it reads: expected true or
// false, not "yes".
SetResult refuse(std::string_view expected, const ConfigValue& given) {
  return std::unexpected("expected " + std::string(expected) + ", not " + config_value_text(given));
}

// "\"a\", \"b\" or \"c\"", built from the enumeration's names.
template <typename E>
std::string accepted_names() {
  // Reading the names from enum_names keeps the error text in step with the values the setter
  // accepts.
  const auto names = enum_names<E>();
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before each name but the first, and the last one gets " or ". With three
    // names, position 1 adds ", " and position 2 adds " or "; with two names only " or " appears.
    if (i > 0) out += i + 1 == names.size() ? " or " : ", ";
    out += '"';
    out += names[i];
    out += '"';
  }
  return out;
}

using L = ListedSetting;
using RK = SettingsRowKind;

// An empty listing. Rows that use it are still found by key, but the index by settings-list number
// skips them.
constexpr std::optional<SettingListing> unlisted;

// Each ListedSetting belongs in exactly one row: a second row with the same one would replace the
// first in the index, and one without a row would leave a null entry there.
constexpr std::optional<SettingListing> listed(ListedSetting setting, std::string_view label, SettingsRowKind kind) {
  return SettingListing{setting, label, kind};
}

// Field is a captureless generic lambda that returns a reference to one member. Called with a
// const record it serves the getter, with a mutable one the setter, so both always reach the same
// member. The lambdas in the row capture nothing either, which is what lets them convert to the
// plain function pointers of SettingDescriptor.
template <auto Field>
SettingDescriptor text_row(std::string_view key, std::optional<SettingListing> listing, std::string_view help) {
  return {key, help, [](const SettingsRecord& s) { return SettingValue::text(Field(s)); },
          [](SettingsRecord& s, const ConfigValue& v) -> SetResult {
            // get_if gives null for another alternative instead of throwing, so a wrong type
            // becomes an error text. Text of any content is accepted here: a theme name, for
            // example, is stored without checking that such a theme exists.
            const auto* text = std::get_if<std::string>(&v.value);
            if (!text) return refuse("text in quotes", v);
            Field(s) = *text;
            return {};
          },
          listing};
}

// Follows text_row's pattern for booleans.
template <auto Field>
SettingDescriptor flag_row(std::string_view key, std::optional<SettingListing> listing, std::string_view help) {
  return {key, help, [](const SettingsRecord& s) { return SettingValue::boolean(Field(s)); },
          [](SettingsRecord& s, const ConfigValue& v) -> SetResult {
            // Only a real boolean passes. The integer 1 and the quoted text "true" are different
            // alternatives and are refused.
            const auto* flag = std::get_if<bool>(&v.value);
            if (!flag) return refuse("true or false", v);
            Field(s) = *flag;
            return {};
          },
          listing};
}

// Stores a whole number of seconds in an unsigned 32-bit field, accepting 1 to 4294967295.
template <auto Field>
SettingDescriptor seconds_row(std::string_view key, std::optional<SettingListing> listing, std::string_view help) {
  return {key, help, [](const SettingsRecord& s) { return SettingValue::integer(Field(s)); },
          [](SettingsRecord& s, const ConfigValue& v) -> SetResult {
            const auto* n = std::get_if<std::int64_t>(&v.value);
            // The range is tested on the 64-bit value, before the cast. Tested afterwards,
            // 4294967296 would already have wrapped to 0 and -1 to 4294967295. The null test must
            // come first because the others dereference n. A float such as 300.0 is another
            // alternative and is refused too.
            if (!n || *n < 1 || *n > std::numeric_limits<std::uint32_t>::max()) {
              return refuse("a positive number", v);
            }
            Field(s) = static_cast<std::uint32_t>(*n);
            return {};
          },
          listing};
}

// Shows an enumeration by name and stores it by position. The enumeration type is deduced from the
// field, so a new row needs only an accessor and an OVLA_ENUM_NAMES line for its type.
template <auto Field>
SettingDescriptor enum_row(std::string_view key, std::optional<SettingListing> listing, std::string_view help) {
  return {key, help, [](const SettingsRecord& s) { return SettingValue::text(std::string(enum_name(Field(s)))); },
          [](SettingsRecord& s, const ConfigValue& v) -> SetResult {
            using E = std::remove_cvref_t<decltype(Field(s))>;
            // Anything but text falls through to the refusal. For ui.colors the quoted "256" is
            // accepted, while a bare 256 is an integer and gives: expected "auto", "truecolor",
            // "256" or "16", not 256.
            if (const auto* text = std::get_if<std::string>(&v.value)) {
              const auto names = enum_names<E>();
              for (std::size_t i = 0; i < names.size(); ++i) {
                // The match is exact and case-sensitive, so "Auto" is refused where "auto" is
                // accepted.
                if (names[i] == *text) {
                  // The position is the value: "16" is found at 3, which is ColourMode::Colours16.
                  Field(s) = static_cast<E>(i);
                  return {};
                }
              }
            }
            // Reached for a wrong type as well as an unknown name, with the field still untouched
            // in both cases.
            return refuse(accepted_names<E>(), v);
          },
          listing};
}

// clang-format off
// One row per setting, in the order the configuration file lists them.
const std::array<SettingDescriptor, 29> table{
    text_row<[](auto& s) -> auto& { return s.theme; }>(
        "theme", unlisted,
        "Colour theme: \"ovla-dark\", \"ovla-dusk\", \"ovla-light\", \"system\" (the terminal's own 16 "
        "colours), one of OpenCode's (\"tokyonight\", \"nord\", \"github-light\"…) or your own: "
        "themes/<name>.json beside this file, in OpenCode's format. Ctrl+P › Themes lists and previews them "
        "all."),
    flag_row<[](auto& s) -> auto& { return s.reduce_motion; }>(
        "reduce_motion", listed(L::ReduceMotion, "Reduce motion", RK::Toggle),
        "Turn off animations: the lighthouse shown while no chat is open stands still."),
    enum_row<[](auto& s) -> auto& { return s.emoji; }>(
        "ui.emoji", listed(L::Emoji, "Emoji", RK::List),
        "Emoji: \"auto\" (simpler forms under mosh), \"full\" or \"compatible\". --emoji overrides it."),
    enum_row<[](auto& s) -> auto& { return s.colours; }>(
        "ui.colors", listed(L::Colours, "Colours", RK::List),
        "Colours: \"auto\" (detected), \"truecolor\", \"256\" (nearest of the 256) or \"16\" (the system "
        "theme)."),
    flag_row<[](auto& s) -> auto& { return s.allowlist; }>(
        "conversations.allowlist", listed(L::AllowlistMode, "Allowlist mode", RK::Toggle),
        "Allowlist mode: list only allowed and pinned conversations; the rest wait in the archive."),
    enum_row<[](auto& s) -> auto& { return s.layout; }>(
        "messages.layout", listed(L::Layout, "Message layout", RK::List),
        "How messages are laid out: \"bubbles\" or \"irc\"."),
    enum_row<[](auto& s) -> auto& { return s.bubble_style; }>(
        "messages.bubble_style", listed(L::BubbleStyle, "Bubble style", RK::List),
        "Bubbles: \"rounded\" (needs a terminal that draws Powerline and Unicode 16 block glyphs, as a "
        "recent kitty does), \"bar\" (a bar on the outer side), \"mixed\" (the bar outside, rounded toward "
        "the middle) or \"auto\" (rounded in kitty, bars elsewhere). The system theme always draws bars. "
        "Bubbles layout only."),
    flag_row<[](auto& s) -> auto& { return s.bubble_padding; }>(
        "messages.bubble_padding", listed(L::BubblePadding, "Bubble padding", RK::Toggle),
        "A blank cell between the text and each rounded side of a bubble. Bubbles layout only."),
    flag_row<[](auto& s) -> auto& { return s.match_widths; }>(
        "messages.match_widths", listed(L::MatchWidths, "Match bubble widths", RK::Toggle),
        "In compact density, give consecutive rounded bubbles of nearly the same width (within 3 cells) the "
        "same width, so they line up. Bubbles layout only."),
    enum_row<[](auto& s) -> auto& { return s.density; }>(
        "messages.density", listed(L::Density, "Message density", RK::List),
        "Vertical spacing between messages: \"comfortable\" (a blank line between bubbles) or \"compact\" "
        "(blank lines only between senders; rounded bubbles from one sender join up). Bubbles layout only."),
    enum_row<[](auto& s) -> auto& { return s.timestamps; }>(
        "messages.timestamps", listed(L::Timestamps, "Timestamps", RK::List),
        "How message timestamps are shown: \"absolute\" (HH:MM), \"relative\" (now, 5m, 2h, 3d) or \"off\" "
        "(shown only when a message is selected)."),
    enum_row<[](auto& s) -> auto& { return s.auto_download; }>(
        "media.auto_download", listed(L::AutoDownload, "Auto-download media", RK::List),
        "Auto-download attachments in the open chat (up to 25 MB): \"images\", \"all\" or \"off\" (download "
        "on demand with d)."),
    enum_row<[](auto& s) -> auto& { return s.inline_images; }>(
        "media.inline_images", listed(L::InlineImages, "Inline images", RK::List),
        "Inline images in the message list: \"auto\" (terminal graphics where supported, half-blocks "
        "elsewhere), \"kitty\", \"sixel\", \"iterm2\", \"halfblocks\" or \"off\". Forced protocols need a "
        "compatible terminal and tmux passthrough; mosh cannot carry them."),
    flag_row<[](auto& s) -> auto& { return s.paste_from_system; }>(
        "media.paste_from_system", listed(L::PasteFromSystem, "Paste from the system clipboard", RK::Toggle),
        "When the terminal can't share its clipboard (only kitty and newer Ghostty can), Ctrl+V reads an "
        "image from this computer's clipboard instead (macOS: osascript; Linux: wl-paste or xclip), only "
        "when ovla runs on it, not over SSH. Only when you press Ctrl+V, images only, and nothing is sent "
        "until you press Enter."),
    text_row<[](auto& s) -> auto& { return s.voice.player; }>(
        "voice.player", unlisted,
        "External command for voice-note playback: \"auto\" (afplay on macOS, mpv, ffplay, paplay, aplay or "
        "play) or a command name."),
    enum_row<[](auto& s) -> auto& { return s.voice.mode; }>(
        "voice.transcribe", listed(L::Transcription, "Transcription", RK::List),
        "Voice-note transcription: \"off\", \"local\" (runs voice.transcribe_command on this machine) or "
        "\"remote\" (sends audio to voice.transcribe_url after asking per conversation). `t` transcribes the "
        "selected voice note."),
    flag_row<[](auto& s) -> auto& { return s.voice.auto_transcribe; }>(
        "voice.auto_transcribe", listed(L::AutoTranscribe, "Auto-transcribe", RK::Toggle),
        "Transcribe voice notes in the open conversation without being asked (up to "
        "voice.transcribe_max_secs long). Off, `t` transcribes one."),
    seconds_row<[](auto& s) -> auto& { return s.voice.transcribe_max_secs; }>(
        "voice.transcribe_max_secs", listed(L::MaxSeconds, "Auto-transcribe notes up to", RK::List),
        "The longest voice note (in seconds) transcribed automatically; `t` transcribes any length."),
    text_row<[](auto& s) -> auto& { return s.voice.transcribe_command; }>(
        "voice.transcribe_command", listed(L::Command, "Command", RK::ListWithCustom),
        "Command for local transcription: \"whisper\" (OpenAI Whisper), \"whisper-cli\" (whisper.cpp) or "
        "your own, with {file}, {model}, {language} and {out_dir} filled in."),
    text_row<[](auto& s) -> auto& { return s.voice.transcribe_model; }>(
        "voice.transcribe_model", listed(L::LocalModel, "Model", RK::ListWithCustom),
        "Model for local transcription: \"tiny\", \"base\", \"small\", \"medium\" or \"turbo\" (all "
        "multilingual; larger is more accurate and slower), or the path to a model file for whisper.cpp."),
    text_row<[](auto& s) -> auto& { return s.voice.transcribe_url; }>(
        "voice.transcribe_url", listed(L::Endpoint, "Endpoint", RK::ListWithCustom),
        "OpenAI-compatible transcription endpoint for remote mode (OpenAI, Groq or your own). Set the API "
        "key in $OVLA_TRANSCRIBE_API_KEY or $OPENAI_API_KEY (never in this file)."),
    text_row<[](auto& s) -> auto& { return s.voice.transcribe_remote_model; }>(
        "voice.transcribe_remote_model", listed(L::RemoteModel, "Remote model", RK::ListWithCustom),
        "Model the remote endpoint runs (e.g. \"gpt-4o-mini-transcribe\", \"whisper-1\", or "
        "\"whisper-large-v3-turbo\" on Groq)."),
    text_row<[](auto& s) -> auto& { return s.voice.transcribe_language; }>(
        "voice.transcribe_language", listed(L::Language, "Language", RK::ListWithCustom),
        "Language of voice notes as a two-letter code (e.g. \"en\", \"ro\"); empty detects it. A hint helps "
        "most with short notes."),
    flag_row<[](auto& s) -> auto& { return s.bell; }>(
        "notifications.bell", listed(L::Bell, "Bell", RK::Toggle),
        "Ring the terminal bell for new messages (not for muted or archived conversations, nor for what "
        "you're looking at)."),
    flag_row<[](auto& s) -> auto& { return s.title; }>(
        "notifications.title", listed(L::WindowTitle, "Unread count in the window title", RK::Toggle),
        "Show the unread count in the window and tmux pane title: \"ovla (3)\"."),
    enum_row<[](auto& s) -> auto& { return s.desktop; }>(
        "notifications.desktop", listed(L::Desktop, "Desktop notifications", RK::List),
        "Desktop notifications: \"auto\", \"osc\" (through the terminal), \"native\" or \"off\"."),
    enum_row<[](auto& s) -> auto& { return s.privacy; }>(
        "notifications.privacy", listed(L::Privacy, "Notification privacy", RK::List),
        "What notifications show: \"none\", \"sender\" or \"preview\" (sender and text)."),
    flag_row<[](auto& s) -> auto& { return s.mouse; }>(
        "mouse.enabled", listed(L::Mouse, "Mouse", RK::Toggle),
        "Use the mouse (clicks, wheel). Off leaves it to the terminal, e.g. to select text."),
    flag_row<[](auto& s) -> auto& { return s.update_checks; }>(
        "updates.check", listed(L::UpdateChecks, "Check for updates", RK::Toggle),
        "Tell me when a new ovla release is out: ovla asks GitHub (api.github.com) for the latest release at "
        "start and every 12 hours, sending nothing but its version. Off: ovla talks only to Signal's servers."),
};
// clang-format on

}  // namespace

// The span views a constant at namespace scope, so pointers to its rows stay valid until the
// program ends.
std::span<const SettingDescriptor> settings_table() { return table; }

// Scans the table from the top; with 29 rows no map is needed. The result points into the table
// and must be checked for null before use, as setting_get and setting_set do.
const SettingDescriptor* setting_row(std::string_view key) {
  for (const SettingDescriptor& row : table) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// Expects one of the declared enumerators. The index has no bounds check here, so a raw number has
// to go through the overload that takes a std::uint8_t.
const SettingDescriptor& listed_setting_row(ListedSetting setting) {
  // The rows of the listed settings by their row number, gathered from the table once.
  static const std::array<const SettingDescriptor*, listed_setting_count> listed_rows = [] {
    // The braces start every entry as null, so an enumerator that no row lists would stay null and
    // be dereferenced by the return below.
    std::array<const SettingDescriptor*, listed_setting_count> rows{};
    for (const SettingDescriptor& row : table) {
      // Files each row under its list number, since the table follows the file's order instead:
      // messages.layout is the sixth row of the table but lands at index 2.
      if (row.listing) rows[listed_row(row.listing->setting)] = &row;
    }
    return rows;
  }();
  return *listed_rows[listed_row(setting)];
}

const SettingDescriptor* listed_setting_row(std::uint8_t row) {
  // Testing before the cast is what meets the other overload's precondition: 26 gives the
  // updates.check row, 27 gives null.
  if (row >= listed_setting_count) return nullptr;
  return &listed_setting_row(static_cast<ListedSetting>(row));
}

// An empty optional means only that the key is unknown. For a known key the getters render a text,
// a boolean or an integer, so the value inside is not the "nothing" alternative.
std::optional<SettingValue> setting_get(const SettingsRecord& settings, std::string_view key) {
  const SettingDescriptor* row = setting_row(key);
  if (!row) return std::nullopt;
  return row->get(settings);
}

// Changes the given record and nothing else; saving it is left to the caller.
std::expected<void, std::string> setting_set(SettingsRecord& settings, std::string_view key,
                                             const SettingValue& value) {
  const SettingDescriptor* row = setting_row(key);
  if (!row) return std::unexpected("unknown setting " + std::string(key));
  // For voice.transcribe_max_secs, 301 becomes a 64-bit integer, passes the range check and is
  // stored as 301, while 0 comes back as: expected a positive number, not 0.
  return row->set(settings, config_value_from(value));
}

}  // namespace ovla::app
