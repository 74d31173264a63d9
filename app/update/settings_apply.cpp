/*
 * Turns a chosen setting value into a change of the running state. setting_apply switches on the
 * choice's kind, writes the matching field of state.settings, runs the planning or probing that
 * reads the new value, and queues a footer notice and a SaveSetting effect. Saving reads the value
 * back from the settings by key, so a field has to be assigned before its save is asked for.
 * setting_reset goes another way: it changes a copy of the settings and hands that to
 * settings_reload. The endpoint check works on the text of the address alone and touches no state.
 */
#include "app/update/settings_apply.hpp"

#include <algorithm>
#include <array>

#include "app/state/lookups.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "app/update/attachments.hpp"
#include "app/update/config_reload.hpp"
#include "app/update/curation.hpp"
#include "app/update/downloads.hpp"
#include "app/update/effects.hpp"
#include "app/update/log_target.hpp"
#include "app/update/palette.hpp"
#include "app/update/palette_settings.hpp"
#include "app/update/settings_rows.hpp"
#include "app/update/step.hpp"
#include "app/update/update_check.hpp"
#include "platform/log/log.hpp"

namespace ovla::app {
namespace {

using K = SettingChoice::Kind;

// Zero when the choice holds another type, so a mismatched choice reads as the first enumerator
// instead of throwing as std::get would.
std::uint8_t index_of(const SettingChoice& c) {
  const auto* v = std::get_if<std::uint8_t>(&c.value);
  return v ? *v : 0;
}
bool flag_of(const SettingChoice& c) {
  const auto* v = std::get_if<bool>(&c.value);
  return v && *v;
}
std::uint32_t number_of(const SettingChoice& c) {
  const auto* v = std::get_if<std::uint32_t>(&c.value);
  return v ? *v : 0;
}
std::string text_of(const SettingChoice& c) {
  const auto* v = std::get_if<std::string>(&c.value);
  return v ? *v : std::string();
}

// An index without a name becomes E{}, so no value outside the enum reaches the settings. With
// three names, index 2 is cast and index 3 gives E{}.
template <typename E>
E enum_of(const SettingChoice& c) {
  const std::uint8_t i = index_of(c);
  return i < enum_names<E>().size() ? static_cast<E>(i) : E{};
}

// Picks the notice by the raw index of the choice, so the texts have to stand in the order of the
// enumerators. An index past the list gives an empty text instead of reading beyond it.
std::string pick(std::initializer_list<std::string_view> texts, std::size_t i) {
  return i < texts.size() ? std::string(texts.begin()[i]) : std::string();
}

std::string on_off(bool on, std::string_view yes, std::string_view no) { return std::string(on ? yes : no); }

// The value comes from state.settings, not from the caller: called before the field is assigned,
// it would save the old value. When the getter has no value or a "nothing" value for the key, no
// effect is queued.
void save_only(AppState& state, std::string_view key, Effects& out) {
  if (const std::optional<SettingValue> value = setting_get(state.settings, key); value && !value->is_nothing()) {
    out.emplace_back(effect::SaveSetting{std::string(key), *value});
  }
}

void save_only(AppState& state, ListedSetting setting, Effects& out) {
  save_only(state, listed_setting_row(setting).key, out);
}

// Arguments are evaluated before the call, so a notice built from the state tells the new value
// only because the callers assign the field first.
void confirm_save(AppState& state, ListedSetting setting, std::string notice, const Now& now, Effects& out) {
  setting_confirm_save(state, listed_setting_row(setting).key, std::move(notice), now, out);
}

// Takes the command from the settings, so a changed command must be stored before this is called.
// The probe itself is left to whoever runs the effect.
void probe_transcriber(const AppState& state, Effects& out) {
  out.emplace_back(effect::ProbeTranscriber{path_text(state.settings.voice.transcribe_command)});
}

// Compares text only and resolves no names. IPv6 loopback is expected with its brackets, as the
// caller leaves them on.
bool loopback_host(std::string_view host) {
  const std::string lower = platform::text::ascii_lower(host);
  if (lower == "localhost" || lower == "[::1]") return true;
  // 127.0.0.0/8 in dotted decimal.
  if (!lower.starts_with("127.")) return false;
  int parts = 0;
  std::size_t pos = 0;
  // The "<=" lets a trailing dot produce one more, empty part: "127.0.0.1." has length 10, the
  // last part starts at 10, and the empty part is refused. Without a trailing dot, pos ends at
  // size + 1 and the loop stops.
  while (pos <= lower.size()) {
    std::size_t end = lower.find('.', pos);
    if (end == std::string::npos) end = lower.size();
    const std::string_view part(lower.data() + pos, end - pos);
    // Catches doubled dots, as in "127..0.1". The limit of three characters also keeps value at
    // 999 or less, so the sum below can't overflow.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    pos = end + 1;
  }
  // Exactly four parts: the short form "127.1" passes the checks in the loop but counts only two,
  // and a fifth part is refused as well.
  return parts == 4;
}

}  // namespace

std::optional<std::string> transcription_endpoint_problem(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  std::string_view rest = url.substr(7);
  // The path, query and fragment go before the search for '@': otherwise an '@' in a path, as in
  // "host/@localhost", would make "localhost" look like the host.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // What stands before the last '@' is the user part, not the host. Left in place,
  // "localhost:x@host" would be cut at its colon and judged as "localhost".
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  // Brackets are handled before the port, since an IPv6 address has colons of its own:
  // "[::1]:9000" becomes "[::1]". Without a closing bracket the whole text stays and matches no
  // loopback form.
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (loopback_host(host)) return std::nullopt;
  return "plain http:// is only allowed to this computer (localhost); use https://";
}

void setting_confirm_save(AppState& state, std::string_view key, std::string notice, const Now& now, Effects& out) {
  footer_confirm(state, std::move(notice), now);
  save_only(state, key, out);
}

// The references s and v point into state.settings, so helpers that are given the state see an
// assignment at once. The switch has no default, which lets the compiler warn when a new kind has
// no case.
void setting_apply(AppState& state, const SettingChoice& choice, const Now& now, Effects& out) {
  SettingsRecord& s = state.settings;
  VoiceSettings& v = s.voice;
  switch (choice.kind) {
    case K::Colours:
      s.colours = enum_of<ColourMode>(choice);
      // The depth is resolved after the assignment, so choosing auto names the depth really in
      // use.
      confirm_save(state, K::Colours, "Drawing with " + std::string(colour_depth_label(colour_mode_resolve(state))),
                   now, out);
      return;
    case K::Layout:
      s.layout = enum_of<MessageLayout>(choice);
      confirm_save(state, K::Layout,
                   s.layout == MessageLayout::Irc ? "Using the IRC layout" : "Using the bubbles layout", now, out);
      return;
    case K::BubbleStyle:
      s.bubble_style = enum_of<BubbleStyle>(choice);
      // Only the auto style depends on which terminal this is, so only it asks for a new look at
      // the terminal.
      if (s.bubble_style == BubbleStyle::Auto) terminal_recheck(state, now, out);
      confirm_save(state, K::BubbleStyle,
                   pick({"Bubbles: rounded in kitty, bars elsewhere", "Bubbles have rounded ends",
                         "Bubbles have a bar on the outer side", "Bubbles have a bar outside and round inside"},
                        index_of(choice)),
                   now, out);
      return;
    case K::BubblePadding:
      s.bubble_padding = flag_of(choice);
      confirm_save(
          state, K::BubblePadding,
          on_off(s.bubble_padding, "Rounded bubbles keep a blank cell beside the text", "Rounded bubbles hug the text"),
          now, out);
      return;
    case K::MatchWidths:
      s.match_widths = flag_of(choice);
      confirm_save(state, K::MatchWidths,
                   on_off(s.match_widths, "Compact bubbles of nearly the same width line up",
                          "Compact bubbles keep their own widths"),
                   now, out);
      return;
    case K::Density:
      s.density = enum_of<MessageDensity>(choice);
      confirm_save(state, K::Density,
                   pick({"Message density: comfortable", "Message density: compact"}, index_of(choice)), now, out);
      return;
    case K::Timestamps:
      s.timestamps = enum_of<TimestampStyle>(choice);
      confirm_save(state, K::Timestamps,
                   pick({"Timestamps: absolute (HH:MM)", "Timestamps: relative (now, 5m, 2h, 3d)",
                         "Timestamps off (shown on the selected message)"},
                        index_of(choice)),
                   now, out);
      return;
    // This mode is read from state.allowlist_mode, not from the settings record, so the whole
    // change is left to allowlist_mode_set and nothing is confirmed or saved here.
    case K::AllowlistMode: allowlist_mode_set(state, flag_of(choice), now, out); return;
    case K::Emoji: {
      s.emoji = enum_of<EmojiMode>(choice);
      // A mode given at the start outranks the setting: the new value is stored and saved, but the
      // mode in use stays as it is and the notice says why.
      if (state.emoji_mode.fixed_by_command_line) {
        footer_confirm(state, "Saved; --emoji or OVLA_EMOJI decides until ovla restarts", now);
      } else {
        emoji_setting_follow(state, now, out);
      }
      // Saved on both paths. The notice belongs to the branches above, hence the plain save
      // without confirm_save.
      save_only(state, K::Emoji, out);
      return;
    }
    case K::Desktop:
      s.desktop = enum_of<DesktopNotifications>(choice);
      confirm_save(state, K::Desktop,
                   pick({"Desktop notifications: auto (through the terminal)",
                         "Desktop notifications: through the terminal (OSC)",
                         "Desktop notifications: native OS notifications", "Desktop notifications off"},
                        index_of(choice)),
                   now, out);
      return;
    case K::Privacy:
      s.privacy = enum_of<NotificationPrivacy>(choice);
      confirm_save(state, K::Privacy,
                   pick({"Notification privacy: generic alert only", "Notification privacy: sender name only",
                         "Notification privacy: sender and message preview"},
                        index_of(choice)),
                   now, out);
      return;
    case K::InlineImages:
      s.inline_images = enum_of<InlineImages>(choice);
      // Set whatever value was chosen, unlike the terminal re-check below, which only auto needs.
      state.redraw_requested = true;
      if (s.inline_images == InlineImages::Auto) terminal_recheck(state, now, out);
      confirm_save(state, K::InlineImages,
                   pick({"Inline images: terminal graphics where supported", "Inline images: Kitty graphics (forced)",
                         "Inline images: Sixel (forced)", "Inline images: iTerm2 (forced)",
                         "Inline images: Unicode half-blocks", "Inline images off"},
                        index_of(choice)),
                   now, out);
      return;
    case K::AutoDownload:
      s.auto_download = enum_of<AutoDownload>(choice);
      // Planned after the assignment, so that the plan follows the new choice and not the one
      // before.
      auto_download_plan(state, out);
      confirm_save(state, K::AutoDownload,
                   pick({"Auto-download: images and stickers (up to 25 MB)",
                         "Auto-download: all attachments (up to 25 MB)", "Auto-download off (press d to download)"},
                        index_of(choice)),
                   now, out);
      return;
    case K::Transcription:
      v.mode = enum_of<TranscriptionMode>(choice);
      auto_transcribe_plan(state, now, out);
      // Probed when local mode is chosen, and again under K::Command when the command changes in
      // local mode. Whichever of the two is set last, the command in use gets its probe.
      if (v.mode == TranscriptionMode::Local) probe_transcriber(state, out);
      confirm_save(state, K::Transcription,
                   pick({"Voice note transcription off", "Voice note transcription: local Whisper",
                         "Voice note transcription: remote API (asks per chat)"},
                        index_of(choice)),
                   now, out);
      return;
    case K::AutoTranscribe:
      v.auto_transcribe = flag_of(choice);
      auto_transcribe_plan(state, now, out);
      confirm_save(state, K::AutoTranscribe,
                   on_off(v.auto_transcribe, "Voice notes in the open chat are transcribed as they arrive",
                          "Voice notes are transcribed when you press t"),
                   now, out);
      return;
    case K::MaxSeconds: {
      v.transcribe_max_secs = number_of(choice);
      // Read back through the row's list, so the notice has the label of the palette: 120 seconds
      // gives "Notes up to 2 min are transcribed automatically".
      const std::string value_text = settings_row_value_text(state, listed_row(K::MaxSeconds));
      auto_transcribe_plan(state, now, out);
      confirm_save(state, K::MaxSeconds, "Notes up to " + value_text + " are transcribed automatically", now, out);
      return;
    }
    case K::LocalModel:
      v.transcribe_model = text_of(choice);
      confirm_save(state, K::LocalModel, "Local model: " + v.transcribe_model, now, out);
      return;
    case K::RemoteModel:
      v.transcribe_remote_model = text_of(choice);
      confirm_save(state, K::RemoteModel, "Remote model: " + v.transcribe_remote_model, now, out);
      return;
    case K::Language:
      v.transcribe_language = text_of(choice);
      // The setting holds a code, the notice shows the name from the row's list: "de" reads as
      // "German".
      confirm_save(state, K::Language,
                   "Transcription language: " + settings_row_value_text(state, listed_row(K::Language)), now, out);
      return;
    case K::Command:
      v.transcribe_command = text_of(choice);
      if (v.mode == TranscriptionMode::Local) probe_transcriber(state, out);
      confirm_save(state, K::Command, "Local command: " + v.transcribe_command, now, out);
      return;
    // Has a function of its own because a new endpoint can change the remote model too, which
    // makes two settings to save.
    case K::Endpoint: transcription_endpoint_set(state, text_of(choice), now, out); return;
    case K::Mouse:
      s.mouse = flag_of(choice);
      confirm_save(
          state, K::Mouse,
          on_off(s.mouse, "Mouse on", "Mouse off: the terminal selects text (Ctrl+P, \"mouse\" turns it back on)"), now,
          out);
      return;
    case K::PasteFromSystem:
      s.paste_from_system = flag_of(choice);
      confirm_save(
          state, K::PasteFromSystem,
          on_off(s.paste_from_system, "Ctrl+V reads this computer's clipboard when the terminal can't share its own",
                 "Ctrl+V asks only the terminal for images (kitty, newer Ghostty)"),
          now, out);
      return;
    case K::Bell:
      s.bell = flag_of(choice);
      confirm_save(state, K::Bell,
                   on_off(s.bell, "Bell on: new messages ring again", "Do not disturb: the bell is off"), now, out);
      return;
    case K::WindowTitle:
      s.title = flag_of(choice);
      confirm_save(
          state, K::WindowTitle,
          on_off(s.title, "The window title shows the unread count", "The window title is left to the terminal"), now,
          out);
      return;
    case K::ReduceMotion:
      s.reduce_motion = flag_of(choice);
      confirm_save(
          state, K::ReduceMotion,
          on_off(s.reduce_motion, "Reduce motion: the lighthouse stands still", "The lighthouse's beam turns again"),
          now, out);
      return;
    case K::UpdateChecks: {
      // Kept from before the assignment: choosing the value already set still confirms and saves,
      // but doesn't run update_checks_follow again.
      const bool old = s.update_checks;
      s.update_checks = flag_of(choice);
      confirm_save(state, K::UpdateChecks,
                   on_off(s.update_checks, "Update checks on: ovla asks GitHub at start and every 12 hours",
                          "Update checks off: ovla talks only to Signal's servers"),
                   now, out);
      if (old != s.update_checks) update_checks_follow(state, out);
      return;
    }
  }
}

// Only preset endpoints have a model list; with any other address the chosen model stays. Going to
// the Groq preset with "whisper-1" chosen finds it missing from the list, takes
// "whisper-large-v3-turbo" and adds it to the notice.
void transcription_endpoint_set(AppState& state, const std::string& url, const Now& now, Effects& out) {
  VoiceSettings& v = state.settings.voice;
  v.transcribe_url = url;
  std::string notice = "Endpoint: " + settings_row_value_text(state, listed_row(K::Endpoint));
  const auto models = endpoint_models(url);
  if (!models.empty() && std::find(models.begin(), models.end(), v.transcribe_remote_model) == models.end()) {
    v.transcribe_remote_model = std::string(models.front());
    // The model needs its own save, as the confirm_save at the end writes the endpoint's key
    // alone.
    save_only(state, K::RemoteModel, out);
    notice += ", model " + v.transcribe_remote_model;
  }
  confirm_save(state, K::Endpoint, std::move(notice), now, out);
}

// Compares the current value with the default and reloads only when they differ. An unknown row
// does nothing; every other way out rebuilds the palette.
void setting_reset(AppState& state, std::uint8_t row, const Now& now, Effects& out) {
  const SettingsRowInfo* info = settings_row(row);
  if (!info) return;
  // Names this row to each palette_rebuild below, whichever way the reset ends.
  const PalettePayload keep = settings_row_payload(row);
  // Defaults come from a freshly built record read through the same getter, so there is no second
  // table of defaults to keep in step.
  const std::optional<SettingValue> fallback = setting_get(SettingsRecord{}, info->key);
  const std::optional<SettingValue> current = setting_get(state.settings, info->key);
  // Without a default to go back to, or a current value to compare, the reset ends with no notice
  // and no save.
  if (!fallback || fallback->is_nothing() || !current) {
    palette_rebuild(state, keep, now);
    return;
  }
  if (*fallback == *current) {
    footer_confirm(state, std::string(info->label) + " is already at its default", now);
    palette_rebuild(state, keep, now);
    return;
  }
  // The default is set in a copy: if the setter refuses it, the live settings are untouched, and
  // settings_reload still finds the old values in the state beside the new record.
  SettingsRecord config = state.settings;
  if (auto set = setting_set(config, info->key, *fallback); !set) {
    OVLA_WARN(update_log_target, "resetting a setting failed", {"error", set.error()}, {"path", info->key});
    palette_rebuild(state, keep, now);
    return;
  }
  settings_reload(state, std::move(config), {}, false, now, out);
  // After the reload, because save_only reads state.settings: before it, the old value would be
  // saved. The notice below reads the state in the same way.
  save_only(state, info->key, out);
  footer_confirm(state,
                 std::string(info->label) + ": back to its default (" + settings_row_value_text(state, row) + ")", now);
  palette_rebuild(state, keep, now);
}

}  // namespace ovla::app
