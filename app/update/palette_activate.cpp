// Confirming the selected palette entry, typed setting values and choosing a theme.

#include "app/update/palette.hpp"

#include "app/palette/lookup.hpp"
#include "app/state/lookups.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "app/update/attachments.hpp"
#include "app/update/effects.hpp"
#include "app/update/forwarding.hpp"
#include "app/update/message_actions.hpp"
#include "app/update/nicknames.hpp"
#include "app/update/palette_commands.hpp"
#include "app/update/palette_settings.hpp"
#include "app/update/settings_apply.hpp"
#include "app/update/settings_rows.hpp"

namespace ovla::app {
namespace {

using Kind = PaletteSection::Kind;
using SK = SettingChoice::Kind;

// Gives the text a section starts with: the saved nickname, the current setting for a typed value,
// or the home folder for sending a file. A person without a nickname, an unknown row and a setting
// that isn't a string all start empty.
std::string initial_query(const AppState& state, const PaletteSection& section) {
  switch (section.kind) {
    case Kind::Nickname: {
      const auto it = state.nicknames.find(section.person);
      return it == state.nicknames.end() ? "" : it->second;
    }
    case Kind::CustomValue: {
      const SettingsRowInfo* row = settings_row(section.row);
      if (!row) return "";
      const std::optional<SettingValue> value = setting_get(state.settings, row->key);
      const std::string* text = value ? std::get_if<std::string>(&value->value) : nullptr;
      return text ? *text : "";
    }
    case Kind::SendFile: return "~/";
    default: return "";
  }
}

// Changes the scope of a running search by replacing the top section, not pushing one, so
// palette_back leaves the search instead of stepping through earlier scopes. The old hits are
// cleared before palette_build reads the state, so none of them can end up in the new scope's
// entries.
void search_again(AppState& state, const PaletteSection& section, const Now& now, Effects& out) {
  PaletteState& palette = *state.palette;
  palette.search_hits.clear();
  std::vector<PaletteSection> sections = palette.sections;
  sections.back() = section;
  // The new stack is stored before palette_build runs because that function receives the whole
  // state and would otherwise see the old scope on top.
  palette.sections = sections;
  std::vector<PaletteEntry> entries = palette_build(state, section, state.recent_commands, now);
  const std::string query = palette.query.text;
  palette_refilter(palette, std::move(sections), std::move(entries), query, std::nullopt);
  // A query of only white space starts no search; any other is sent as typed, untrimmed.
  if (!platform::text::trim_white_space(query).empty()) out.emplace_back(effect::SearchMessages{section.scope, query});
}

void open_section(AppState& state, const PaletteSection& section, const Now& now, Effects& out) {
  if (section.kind == Kind::Search && palette_current_section(*state.palette).kind == Kind::Search) {
    search_again(state, section, now, out);
    return;
  }
  const std::string initial = initial_query(state, section);
  palette_open_section(state, section, initial, now);
  // The listing asks for the same folder that was just put in the query, so the two start out in
  // step.
  if (section.kind == Kind::SendFile) out.emplace_back(effect::ListFolder{initial});
  // The transcriber is probed on entering the settings, or the value list of the transcription or
  // command row, and only in local mode; other sections cause no probe.
  const bool probed_section = section.kind == Kind::Settings ||
                              (section.kind == Kind::SettingValues && (section.row == listed_row(SK::Transcription) ||
                                                                       section.row == listed_row(SK::Command)));
  if (probed_section && state.settings.voice.mode == TranscriptionMode::Local) {
    out.emplace_back(effect::ProbeTranscriber{path_text(state.settings.voice.transcribe_command)});
  }
}

// Steps into a folder by making it the query with no entries and asking for its listing. The
// effect keeps the exact path while the query loses line breaks: a folder "a\nb/" shows as "ab/"
// but is still listed as "a\nb/".
void fill_query(AppState& state, const std::string& folder, Effects& out) {
  PaletteState& palette = *state.palette;
  std::vector<PaletteSection> sections = palette.sections;
  std::string query = folder;
  std::erase(query, '\n');  // the one control character the query line would keep
  palette_refilter(palette, std::move(sections), {}, query, std::nullopt);
  out.emplace_back(effect::ListFolder{folder});
}

// Saves the typed text for a row that takes custom values; for any other row nothing is stored.
// The text is trimmed first, so a value of only spaces counts as empty.
void save_custom_value(AppState& state, std::uint8_t row, const Now& now, Effects& out) {
  const SettingsRowInfo* info = settings_row(row);
  const std::string value(platform::text::trim_white_space(state.palette->query.text));
  if (info && info->kind == SettingsRowKind::ListWithCustom) {
    // Empty text is a valid choice for the language alone, where it is stored as an empty string;
    // the other rows keep their old value and show a notice.
    if (value.empty()) {
      if (info->choice == SK::Language) {
        setting_apply(state, {SK::Language, std::string()}, now, out);
      } else {
        footer_notice(state, std::string(info->label) + " can't be empty; nothing changed");
      }
    } else if (info->choice == SK::LocalModel) {
      setting_apply(state, {SK::LocalModel, value}, now, out);
    } else if (info->choice == SK::Language) {
      setting_apply(state, {SK::Language, platform::text::to_lower_full(value)}, now, out);
    } else if (info->choice == SK::Command) {
      setting_apply(state, {SK::Command, value}, now, out);
    } else if (info->choice == SK::Endpoint) {
      if (!value.starts_with("https://") && !value.starts_with("http://")) {
        footer_notice(state, "The endpoint must be an http:// or https:// URL; nothing changed");
      } else if (auto problem = transcription_endpoint_problem(value)) {
        footer_notice(state, "The endpoint can't be used: " + *problem + "; nothing changed");
      } else {
        transcription_endpoint_set(state, value, now, out);
      }
    } else {
      // Whatever choice is left is taken to be the remote model. A new row with custom values
      // needs its own branch above, or its text would be stored as the model.
      setting_apply(state, {SK::RemoteModel, value}, now, out);
    }
  }
  // Two pops, after a refused value as well: a stack of Home, Settings, SettingValues, CustomValue
  // would end at Home, Settings.
  palette_back(state, now);
  palette_back(state, now);
}

}  // namespace

// Stores the name without checking that such a theme exists, so callers must pass a known one. The
// addition to the notice only informs: the theme is saved either way.
void theme_choose(AppState& state, const std::string& name, const Now& now, Effects& out) {
  state.settings.theme = name;
  std::string notice = "Theme: " + name;
  if (colour_mode_resolve(state) == 2 && name != "system") notice += " (drawn as system until 256 colours or more)";
  setting_confirm_save(state, "theme", std::move(notice), now, out);
}

// Entries fall into two groups: those that work on the open palette are handled first and return,
// and the rest close it before acting. The selection indexes the matches, which in turn index the
// entries, so both steps are bounds-checked; with no matches, selected 0 already fails the first
// check.
void palette_activate(AppState& state, const Now& now, Effects& out) {
  if (!state.palette) return;
  const PaletteState& palette = *state.palette;
  if (palette.selected >= palette.matches.size()) return;
  const std::size_t index = palette.matches[palette.selected].entry;
  if (index >= palette.entries.size()) return;
  const PaletteEntry& entry = palette.entries[index];
  if (entry.disabled || std::holds_alternative<PalettePayload::Header>(entry.payload.kind)) return;
  // A copy, because the handlers below rebuild or drop the palette that owns the entry, which
  // would leave a reference dangling.
  const PalettePayload payload = entry.payload;
  using P = PalettePayload;

  // The entries that act on the open palette.
  if (const auto* p = std::get_if<P::OpenSection>(&payload.kind)) return open_section(state, p->section, now, out);
  if (const auto* p = std::get_if<P::SetValue>(&payload.kind)) {
    setting_apply(state, p->choice, now, out);
    palette_back(state, now);
    return;
  }
  if (const auto* p = std::get_if<P::ToggleSetting>(&payload.kind)) {
    const std::optional<SettingChoice> choice = settings_row_toggle_choice(state, p->row);
    if (!choice) return;
    setting_apply(state, *choice, now, out);
    // Rebuilding with the row's payload shows the new value and keeps the selection on the row
    // just toggled.
    palette_rebuild(state, settings_row_payload(p->row), now);
    return;
  }
  if (const auto* p = std::get_if<P::SetTheme>(&payload.kind)) {
    theme_choose(state, p->theme, now, out);
    palette_rebuild(state, payload, now);
    return;
  }
  if (const auto* p = std::get_if<P::FillQuery>(&payload.kind)) return fill_query(state, p->folder, out);
  if (const auto* p = std::get_if<P::SaveCustomValue>(&payload.kind)) return save_custom_value(state, p->row, now, out);

  // Every other entry closes the palette first.
  const std::string query = palette.query.text;
  // Closing comes before acting because some commands, such as the search, open a new palette that
  // a later reset would destroy. From here on `palette` and `entry` dangle; only the copied
  // payload and query may be used.
  state.palette.reset();
  // The chain has no final else, so a payload type not named in it compiles and merely closes the
  // palette.
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, P::RunCommand>) {
          // Recorded before running, so a command counts as recent even when it turns out to have
          // nothing to act on.
          recent_command_remember(state, p.command);
          palette_command_run(state, p.command, now, out);
        } else if constexpr (std::is_same_v<T, P::GoToConversation>) {
          conversation_go(state, p.conversation, now, out);
        } else if constexpr (std::is_same_v<T, P::SaveNickname>) {
          nickname_set(state, p.person, std::string(platform::text::trim_white_space(query)), now, out);
        } else if constexpr (std::is_same_v<T, P::RemoveNickname>) {
          nickname_set(state, p.person, std::nullopt, now, out);
        } else if constexpr (std::is_same_v<T, P::PickFile>) {
          out.emplace_back(effect::AttachFile{p.path});
        } else if constexpr (std::is_same_v<T, P::JumpToMessage>) {
          message_jump(state, p.conversation, p.message, now, out);
        } else if constexpr (std::is_same_v<T, P::OpenLink>) {
          if (state.open) state.open->selection = Selection{p.message, true};
          link_open(state, p.url, now, out);
        } else if constexpr (std::is_same_v<T, P::OpenAttachment>) {
          if (state.open) state.open->selection = Selection{p.message, true};
          state.focus = Pane::Messages;
          attachment_activate(state, p.message, p.index, now, out);
        } else if constexpr (std::is_same_v<T, P::ForwardTo>) {
          message_forward(state, p.message, p.conversation, now, out);
        }
      },
      payload.kind);
}

}  // namespace ovla::app
