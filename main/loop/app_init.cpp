/*
 * Turns what start-up gathered into the state the loop begins with. The snapshot and the terminal
 * facts are taken by value and mostly moved into the state; the configuration is taken by
 * reference, because its theme files are consumed and its notes extended here. Environment
 * variables are read through a passed-in function, so the two detections depend on nothing but its
 * answers.
 */
#include "main/loop/app_init.hpp"

#include <cstdlib>

#include "app/state/lookups.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::loop {

Environment process_environment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

namespace {

// An unset variable and one that is not valid UTF-8 both become the empty string, which matches
// none of the names or suffixes compared below.
std::string text_of(const Environment& environment, const char* name) {
  auto value = environment(name);
  if (!value || !platform::text::utf8_valid(*value)) return {};
  return *value;
}

}  // namespace

app::theme::ColourDepth colour_depth_detect(const Environment& environment) {
  using app::theme::ColourDepth;
  const std::string colorterm = text_of(environment, "COLORTERM");
  const auto tmux = environment("TMUX");
  const std::string term = text_of(environment, "TERM");
  const std::string program = text_of(environment, "TERM_PROGRAM");
  // The first matching rule wins, so the order matters: COLORTERM=truecolor with TERM=linux gives
  // Truecolor, although TERM=linux alone gives Ansi16.
  if (colorterm == "truecolor" || colorterm == "24bit") return ColourDepth::Truecolor;
  // Being present is enough, even with an empty value, so inside tmux the TERM rules below are not
  // reached.
  if (tmux && platform::text::utf8_valid(*tmux)) return ColourDepth::Truecolor;
  for (const char* t : {"rio", "foot", "wezterm", "contour", "alacritty", "xterm-kitty", "xterm-ghostty"})
    if (term == t) return ColourDepth::Truecolor;
  if (term.ends_with("-direct")) return ColourDepth::Truecolor;
  for (const char* p : {"Hyper", "vscode", "WezTerm", "ghostty", "iTerm.app"})
    if (program == p) return ColourDepth::Truecolor;
  for (const char* t : {"linux", "vt100", "vt102", "vt220", "ansi", "cons25", "dumb"})
    if (term == t) return ColourDepth::Ansi16;
  if (term.ends_with("-16color") || term.ends_with("-8color")) return ColourDepth::Ansi16;
  // Whatever no rule names ends here, such as TERM=xterm-256color with the other variables unset,
  // or no variables at all.
  return ColourDepth::Indexed256;
}

bool over_ssh_detect(const Environment& environment) {
  return environment("SSH_CONNECTION") || environment("SSH_CLIENT") || environment("SSH_TTY");
}

InitialState app_init(StartupSnapshot snapshot, TerminalFacts terminal, ConfigRecord& config,
                      const Environment& environment) {
  InitialState out;
  app::AppState& state = out.state;
  for (auto& recipient : snapshot.recipients) {
    // The id is copied as the key and only the names and the phone are moved out. If an id occurs
    // twice, the later record replaces the earlier one.
    state.recipients.insert_or_assign(
        recipient.service_id, app::RecipientRecord{std::move(recipient.contact_name), std::move(recipient.profile_name),
                                                   std::move(recipient.phone)});
  }
  for (auto& group : snapshot.groups)
    state.groups.insert_or_assign(group.id, app::GroupInfo{std::move(group.title), std::move(group.members)});
  state.settings = app::SettingsRecord{};
  state.settings.voice = app::voice_settings_default();
  state.bindings = app::default_keybindings();
  state.own_id = snapshot.own_id;
  state.nicknames = std::move(snapshot.nicknames);
  // Comes after the recipients, groups, own id and nicknames are in place, so that the refresh
  // sees all of them.
  app::shared_names_refresh(state);
  state.capabilities = snapshot.capabilities;
  state.allowlist_in_force = snapshot.allowlist;
  state.expiry.running = snapshot.expiry_pass_queued;
  if (snapshot.catch_up_held) state.held_catch_up.emplace();
  state.signal_backend = config.live;
  state.config_path = config.config_path;
  state.config_reader = config.reader;
  state.attachments_dir = config.attachments_dir;
  state.over_ssh = over_ssh_detect(environment);
  state.terminal_check.report = std::move(terminal.report);
  state.terminal_check.last_request = terminal.checked_at;
  // Only the fact that a check is still to run enters the state; the function itself is not
  // stored.
  state.terminal_check.first_answer_pending = static_cast<bool>(terminal.check_start);
  // Read from the state's copy, because terminal.report has been moved from above.
  state.under_mosh = state.terminal_check.report.mosh;
  state.emoji_mode = terminal.emoji;
  const auto depth = colour_depth_detect(environment);
  state.colour_depth = depth;
  OVLA_INFO("ovla::app", "colour depth detected", {"colors", std::string(app::theme::colour_depth_name(depth))});

  // A moved-from vector has no guaranteed content, so the clear makes sure the configuration
  // really ends up without theme files.
  auto files = std::move(config.theme_files);
  config.theme_files.clear();
  for (auto& problem : app::theme::user_themes_load(files, state.user_themes))
    config.notes.push_back("themes/" + problem);
  return out;
}

}  // namespace ovla::loop
