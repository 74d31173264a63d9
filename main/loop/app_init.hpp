#pragma once
// The first app state of a run, and the two facts decided once per run: whether the program is
// reached over SSH, and the terminal's colour depth.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/events/app_event.hpp"
#include "app/settings/settings.hpp"
#include "app/update/config_reload.hpp"
#include "app/state/app_state.hpp"
#include "app/theme/depth.hpp"
#include "app/theme/sources.hpp"
#include "core/model/backend_failure.hpp"
#include "core/model/records.hpp"
#include "platform/runtime/channel.hpp"

namespace ovla::loop {

// What the run learnt from the history store and the backend before the loop starts.
struct StartupSnapshot {
  std::vector<core::ContactRecord> recipients;
  std::vector<core::GroupRecord> groups;
  std::map<core::ServiceId, std::string> nicknames;
  core::ServiceId own_id;
  bool allowlist = false;
  core::BackendCapabilities capabilities = core::BackendCapabilities::all();
  // The start's expiry pass waits in the effects worker (behind what the catch-up could not write):
  // the run starts with a pass on its way.
  bool expiry_pass_queued = false;
  // The catch-up waits there too, and the conversation list is read again once it is written.
  bool catch_up_held = false;
};

// What the run found out about the terminal before the loop starts; copied into the state.
struct TerminalFacts {
  app::TerminalCheckReport report;
  std::optional<app::Instant> checked_at;
  app::EmojiModeState emoji;
  // The check still to run, if any: the loop starts it once its event channel exists, and its
  // TerminalChecked completes the facts above as if start-up had waited for it (the first frame
  // does not).
  std::function<void(const platform::runtime::Executor&, platform::runtime::UnboundedSender<app::AppEvent>)>
      check_start;
};

// The configuration as the run read it.
struct ConfigRecord {
  std::string config_path;
  std::string attachments_dir = "attachments";
  app::SettingsRecord settings;                         // as read from the file
  std::vector<std::string> notes;                       // start-up notes, shown by the first settings application
  std::vector<app::ConfigProblem> problems;             // problems with their error flag, shown before the notes
  app::ConfigReader reader = nullptr;                   // reads the file again when it changes
  std::vector<app::theme::ThemeFileEntry> theme_files;  // taken out by app_init
  bool live = true;                                     // false in the demo run
};

// Reads one environment variable: its value, or nothing when unset (or not valid UTF-8).
using Environment = std::function<std::optional<std::string>(const char* name)>;
Environment process_environment();

// COLORTERM, TMUX, TERM and TERM_PROGRAM decide, in this order of rules.
app::theme::ColourDepth colour_depth_detect(const Environment& environment);
// SSH_CONNECTION, SSH_CLIENT or SSH_TTY present (any value).
bool over_ssh_detect(const Environment& environment);

struct InitialState {
  app::AppState state;
};

// Builds the state with default settings and bindings; logs "colour depth detected". Problems
// with theme files become notes "themes/" + the problem.
InitialState app_init(StartupSnapshot snapshot, TerminalFacts terminal, ConfigRecord& config,
                      const Environment& environment);

}  // namespace ovla::loop
