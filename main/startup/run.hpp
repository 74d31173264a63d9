#pragma once
// The run that serves the real account and the demo alike: the history store, the messages left
// unsent, the move of old preferences into the configuration file, the terminal check and the
// emoji glyphs; then the demo run or the Signal backend, the app start-up and the event loop; and
// the shut-down that closes the history store.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/theme/sources.hpp"
#include "client/manager.hpp"
#include "core/allowlist/allowlist.hpp"
#include "core/model/backend.hpp"
#include "core/store/store.hpp"
#include "core/store/store_error.hpp"
#include "main/loop/event_loop.hpp"
#include "main/startup/cli.hpp"
#include "main/startup/config.hpp"
#include "main/startup/dirs.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/error_chain.hpp"
#include "platform/runtime/task.hpp"
#include "service/config/configuration.hpp"

namespace platform::base {
class TimeZone;
}

namespace ovla::startup {

using RunResult = std::expected<void, ErrorChain>;

// Everything the process entry hands to the run.
struct RunInputs {
  std::optional<core::Allowlist> allowlist;
  std::vector<ConfigProblem> problems;
  std::filesystem::path config_path;
  Config config;
  std::vector<app::theme::ThemeFileEntry> themes;
  std::filesystem::path db_path;
  bool real_account = true;
  std::optional<EmojiMode> emoji_override;
  ResolvedDirs dirs;
  std::optional<DemoArgs> demo_args;
  std::filesystem::path data_dir;
  std::filesystem::path log_path;
  const platform::base::TimeZone* time_zone = nullptr;
  // The Signal service the real account talks to.
  brenik::ServiceConfiguration service;
};

// What the event loop is launched with, in both modes.
struct LaunchOptions {
  loop::TerminalFacts terminal;
  loop::ConfigRecord config;
  app::Instant started{};
};

// The error that ends a start because the history store at `db_path` failed: `what`, then the
// path; when its disk is full, `what` and that the disk is full, naming the file and its folder.
// The store's own text is the cause.
ErrorChain history_store_error(std::string_view what, const std::filesystem::path& db_path,
                               const core::StoreError& error);

// Asks the run's interface for its injectable parts (the terminal, the config writer, the
// watcher, the frame log, the stop notification).
loop::LoopEnv loop_env_for_run(const platform::runtime::Executor& executor, platform::runtime::Notify* stop);

// The start-up sequence common to every backend: account, contacts and groups, the kept events,
// the nicknames, then the event loop.
platform::runtime::Task<RunResult> app_start(std::shared_ptr<core::Backend> backend,
                                             platform::runtime::Receiver<core::BackendEvent> events, core::Store store,
                                             core::BackendCapabilities capabilities, bool guard_on,
                                             LaunchOptions launch, const platform::base::TimeZone* time_zone);

// The demo: the demo backend with its cast and start-up history, the guard when an allowlist is
// set, and app_start.
platform::runtime::Task<RunResult> demo_run(DemoArgs args, std::optional<core::Allowlist> allowlist, core::Store store,
                                            LaunchOptions launch, const platform::base::TimeZone* time_zone);

// The real account: the Signal backend over the registered device's manager, the guard when an
// allowlist is set, and app_start with every capability.
platform::runtime::Task<RunResult> signal_branch(quarnet::ClientManager manager,
                                                 std::optional<core::Allowlist> allowlist, core::Store store,
                                                 LaunchOptions launch, const platform::base::TimeZone* time_zone);

platform::runtime::Task<RunResult> real_run(RunInputs inputs);

// The end of a run: closes the history store, logs "ovla exiting", and replaces the branch's
// result with the internal-error message (naming the log) when a crash was not contained.
platform::runtime::Task<RunResult> run_shut_down(core::Store& store, RunResult branch, std::filesystem::path log_path);

// Moves the preferences that earlier versions kept in the history store ("ui.allowlist_mode",
// "ui.message_layout") into the configuration file, unless the file sets them already; appends a
// problem for each one that could not be moved (its stored value then stays for the next start).
platform::runtime::Task<void> move_legacy_preferences(core::Store& store, const std::filesystem::path& config_path,
                                                      Config& config, std::vector<ConfigProblem>& problems);

}  // namespace ovla::startup
