/*
 * Takes the process from its arguments to an exit status, on one thread and one io_context.
 * program_main settles which data directory to use, locks it, opens the log in it, reads the
 * configuration and themes, then blocks on a single task: the ids command, the link command or the
 * full run. Both loaders report through a shared problems list instead of failing, so a bad
 * configuration or theme folder doesn't stop the start, whereas directory, lock, log and allowlist
 * errors do. Errors travel back as the returned outcome, which program_exit turns into a report
 * and a status.
 */
#include "main/startup/program.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include "app/keys/bindings.hpp"
#include "app/versions/project.hpp"
#include "backend/start/client_store_open.hpp"
#include "backend/start/sessions.hpp"
#include "core/demo/directory.hpp"
#include "main/loop/app_init.hpp"
#include "main/startup/allowlist_file.hpp"
#include "main/startup/cli.hpp"
#include "main/startup/config.hpp"
#include "main/startup/dirs.hpp"
#include "main/startup/files.hpp"
#include "main/startup/instance_lock.hpp"
#include "main/startup/log_start.hpp"
#include "main/startup/run.hpp"
#include "main/startup/terminal.hpp"
#include "platform/base/os_error.hpp"
#include "platform/base/time_zone.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::startup {
namespace fs = std::filesystem;
namespace rt = platform::runtime;
using Outcome = std::expected<void, ErrorChain>;

// Step 7: the configuration file, written from the template when missing.
void config_load(const fs::path& path, Config& config, std::vector<ConfigProblem>& problems) {
  auto text = read_text_file(path);
  if (text && platform::text::utf8_valid(*text)) {
    // Parsing starts from a fresh Config, and the result replaces both outputs whole: problems
    // already in the list are dropped, not added to.
    auto read = config_read(*text, Config{});
    config = std::move(read.config);
    problems = std::move(read.problems);
    return;
  }
  // Only a missing file leads to writing the template. One that exists but can't be read, or isn't
  // UTF-8, falls through to the end and is left untouched. On both paths `config` keeps what the
  // caller passed in.
  if (!text && text.error() == std::errc::no_such_file_or_directory) {
    std::error_code error;
    // A bare name such as "config.toml" has an empty parent, so there is no directory to create.
    if (path.has_parent_path() && !path.parent_path().empty()) error = create_private_dirs(path.parent_path());
    if (!error) error = create_new_file(path, config_template_full());
    if (!error) {
      OVLA_INFO("ovla::config", "wrote the default config file", {"path", path.string()});
    } else {
      OVLA_WARN("ovla::config", "couldn't write the default config file",
                {"error", platform::base::os_error_text_numbered(error)}, {"path", path.string()});
      problems.push_back(
          {fmt::format("couldn't create {}: {}", path.string(), platform::base::os_error_text_numbered(error)), false});
    }
    return;
  }
  // If `text` holds a value here, it failed the UTF-8 check, since valid text has already
  // returned; otherwise it holds a read error other than a missing file.
  const std::string error =
      text ? std::string("stream did not contain valid UTF-8") : platform::base::os_error_text_numbered(text.error());
  problems.push_back({fmt::format("couldn't read {}: {}", path.string(), error), true});
}

// Step 8: the themes directory beside the configuration file.
std::vector<app::theme::ThemeFileEntry> themes_load(const fs::path& config_path, std::vector<ConfigProblem>& problems) {
  // "/a/b/config.toml" gives "/a/b/themes"; a bare "config.toml" gives "./themes".
  const fs::path parent =
      config_path.has_parent_path() && !config_path.parent_path().empty() ? config_path.parent_path() : fs::path(".");
  const fs::path dir = parent / "themes";
  // A failed creation is only logged and the read is still tried. If that fails too, its error
  // alone reaches `problems`, so one cause isn't shown twice.
  if (auto error = create_private_dirs(dir))
    OVLA_WARN("ovla::config", "couldn't create the themes directory",
              {"error", platform::base::os_error_text_numbered(error)}, {"dir", dir.string()});
  auto files = theme_files_read(dir);
  if (!files) {
    OVLA_WARN("ovla::config", "couldn't read the themes directory",
              {"error", platform::base::os_error_text_numbered(files.error())}, {"dir", dir.string()});
    // An unreadable themes directory is a start-up problem the user sees, not only a log line.
    problems.push_back({fmt::format("couldn't read the themes directory {}: {}", dir.string(),
                                    platform::base::os_error_text_numbered(files.error())),
                        true});
    return {};
  }
  std::vector<app::theme::ThemeFileEntry> entries;
  for (ThemeFile& file : *files) entries.push_back({std::move(file.name), std::move(file.content)});
  return entries;
}

namespace {}  // namespace

Outcome program_main(int argc, char** argv, const brenik::ServiceConfiguration& service) {
  // 1. The command line.
  Cli cli = cli_parse(argc, argv);
  const EnvLookup env = &env_get;

  // 2. The runtime.
  boost::asio::io_context context(1);

  // 3. The data directory.
  const DemoArgs* demo = cli.command ? std::get_if<DemoArgs>(&*cli.command) : nullptr;
  ResolvedDirs dirs;
  // Set only on the demo path, and dereferenced later only under the same `demo` test.
  std::optional<core::demo::DemoDirOutcome> demo_outcome;
  fs::path demo_dir;
  // Held until the program ends: a second ovla on this data directory stops at it.
  std::optional<InstanceLock> instance;
  const std::optional<fs::path> config_override = cli.config ? std::optional<fs::path>(*cli.config) : std::nullopt;
  if (demo) {
    // Only a typed --data-dir is refused. A value from elsewhere is passed over, because the
    // resolution below gets nullopt in its place.
    if (cli.data_dir_from_command_line)
      return std::unexpected(ErrorChain(
          "`ovla demo` never uses --data-dir: its data stays apart from yours. Use `ovla demo --dir DIR` for another "
          "demo directory"));
    // Resolved without any data directory override, to learn where the real data lives by default.
    // That path and OVLA_DATA_DIR, when set, go to the preparation as the real directories.
    auto resolved = data_dirs_resolve(config_override, std::nullopt, env);
    if (!resolved) return std::unexpected(ErrorChain("resolving ovla's directories"));
    std::vector<fs::path> real_dirs{resolved->data_dir};
    if (auto from_env = env("OVLA_DATA_DIR")) real_dirs.emplace_back(*from_env);
    demo_dir = demo->dir ? fs::path(*demo->dir) : core::demo::demo_dir_default(::getuid());
    // --fresh deletes nothing before this process holds the directory's lock: never the data of a
    // demo running there.
    std::optional<ErrorChain> in_use;
    // On success the lock moves into `instance`, which outlives this branch. On failure nullopt
    // can't carry a reason, so the error is parked in `in_use`.
    const auto lock_before_wipe = [&]() -> std::optional<std::string> {
      auto taken = instance_lock_take(demo_dir);
      if (!taken) {
        in_use = std::move(taken.error());
        return std::nullopt;
      }
      instance.emplace(std::move(*taken));
      return std::string(instance_lock_file);
    };
    auto prepared = rt::block_on(
        context, core::demo::demo_dir_prepare(demo_dir, real_dirs, ::getuid(), demo->fresh, lock_before_wipe));
    if (!prepared) return std::unexpected(ErrorChain("preparing the demo directory", prepared.error().text()));
    // Tested before the inner result, so that a refused lock is reported with its own error and
    // not with whatever the preparation made of the nullopt.
    if (in_use) return std::unexpected(std::move(*in_use));
    if (!*prepared) return std::unexpected(ErrorChain(prepared->error().text()));
    // Two layers are unwrapped: the outer one is block_on's, the inner one the preparation's own
    // result.
    demo_outcome = **prepared;
    // Only the data directory is swapped for the demo's; the configuration file, and so the themes
    // beside it, stay the ones resolved above.
    dirs = *resolved;
    dirs.data_dir = demo_dir;
  } else {
    auto resolved =
        data_dirs_resolve(config_override, cli.data_dir ? std::optional<fs::path>(*cli.data_dir) : std::nullopt, env);
    if (!resolved) return std::unexpected(ErrorChain("resolving ovla's directories"));
    if (auto guarded = real_data_dir_guard(resolved->data_dir); !guarded) return std::unexpected(guarded.error());
    dirs = *resolved;
    // A data directory never linked is said so before anything is made in it (no folder, log or
    // lock): a run or `ovla ids` there leaves it as it was, and a demo can still be made there.
    // Only `ovla link` makes it.
    const bool linking = cli.command && std::holds_alternative<LinkArgs>(*cli.command);
    if (!linking && backend::client_store_absent(dirs.data_dir))
      return std::unexpected(backend::BackendError::not_linked().chain());
  }

  // 4, 5. The directory tree and the log.
  if (auto prepared = data_dir_prepare(dirs.data_dir); !prepared) return std::unexpected(prepared.error());
  // Already held when the demo's preparation called lock_before_wipe; otherwise taken here. It
  // comes before the log, so a start refused by the lock never opens the log of the one running.
  if (!instance) {
    auto taken = instance_lock_take(dirs.data_dir);
    if (!taken) return std::unexpected(taken.error());
    instance.emplace(std::move(*taken));
  }
  auto logging = log_start(dirs.data_dir, env("OVLA_LOG"));
  if (!logging) return std::unexpected(logging.error());
  crash_before_exit_install([guard = &logging->guard] { guard->release(); });

  // 6. The time zone: the local one only, read when first used.
  const platform::base::TimeZone* zone = &platform::base::local_time_zone();

  // 7, 8. The configuration and the themes.
  Config config;
  std::vector<ConfigProblem> problems;
  // Must run before themes_load: a successful read overwrites `problems`, while themes_load
  // appends to it.
  config_load(dirs.config_file, config, problems);
  std::vector<app::theme::ThemeFileEntry> themes = themes_load(dirs.config_file, problems);

  // 9. The allowlist.
  std::optional<core::Allowlist> allowlist;
  const bool allowlist_from_env_only = cli.allowlist && !cli.allowlist_from_command_line;
  // With OVLA_ALLOWLIST alone, a real run reads the list and a demo skips it; a typed --allowlist
  // is read in both. A list that can't be read ends the start, so the run never goes on without
  // the guard that was asked for.
  if (cli.allowlist && !(demo && allowlist_from_env_only)) {
    auto read = allowlist_read(*cli.allowlist);
    if (!read) return std::unexpected(read.error());
    allowlist = std::move(*read);
  }

  // 10, 11. Announcements.
  OVLA_INFO("ovla", "ovla starting", {"version", app::program_version()});
  if (demo) {
    OVLA_INFO("ovla", "demo directory", {"dir", demo_dir.string()},
              {"outcome", platform::log::display(core::demo::demo_dir_outcome_name(*demo_outcome))});
    if (env("OVLA_DATA_DIR")) OVLA_INFO("ovla", "OVLA_DATA_DIR ignored: the demo never uses it (D87)");
    if (allowlist_from_env_only)
      OVLA_INFO("ovla", "OVLA_ALLOWLIST ignored: the demo only takes a typed --allowlist (D87)");
  }

  // 12, 13. The chosen way of running, on this thread.
  Outcome outcome;
  if (const auto* ids = cli.command ? std::get_if<IdsArgs>(&*cli.command) : nullptr) {
    auto done = rt::block_on(context, backend::ids_command(dirs.data_dir, ids->usernames, service, stdout));
    // block_on's own failure is turned into an ErrorChain, while an error the command returned
    // keeps its chain unchanged. The other two branches do the same.
    outcome = done ? std::move(*done) : std::unexpected(ErrorChain(done.error().text()));
  } else if (const auto* link = cli.command ? std::get_if<LinkArgs>(&*cli.command) : nullptr) {
    const bool truecolor = loop::colour_depth_detect(loop::process_environment()) == app::theme::ColourDepth::Truecolor;
    auto done =
        rt::block_on(context, backend::link_command(dirs.data_dir, link->device_name, service, truecolor, stdout));
    outcome = done ? std::move(*done) : std::unexpected(ErrorChain(done.error().text()));
  } else {
    // Reached for a demo and for no command alike.
    RunInputs inputs;
    inputs.allowlist = std::move(allowlist);
    inputs.problems = std::move(problems);
    inputs.config_path = dirs.config_file;
    inputs.config = std::move(config);
    inputs.themes = std::move(themes);
    inputs.db_path = dirs.data_dir / "ovla.db";
    // Picks the history store's profile in real_run, while demo_args picks the backend. Both
    // derive from `demo`, so they can't disagree.
    inputs.real_account = demo == nullptr;
    inputs.emoji_override = cli.emoji;
    inputs.dirs = dirs;
    if (demo) inputs.demo_args = *demo;
    inputs.data_dir = dirs.data_dir;
    inputs.log_path = logging->path;
    inputs.time_zone = zone;
    inputs.service = service;
    auto done = rt::block_on(context, real_run(std::move(inputs)));
    outcome = done ? std::move(*done) : std::unexpected(ErrorChain(done.error().text()));
  }

  // 14. Release: the tasks left, the log writer (writing out what is queued), the runtime.
  context.stop();
  // Cleared ahead of the release below, so the hook no longer reaches for a guard this function is
  // releasing itself.
  crash_before_exit_install(nullptr);
  logging->guard.release();
  return outcome;
}

int program_exit(const Outcome& outcome) {
  if (outcome) return 0;
  const std::string report = escape_controls(outcome.error().report(), true);
  // Written by length and with no newline added, so the output is exactly the escaped report.
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace ovla::startup
