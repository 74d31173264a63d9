#include "main/startup/run.hpp"

#include <chrono>

#include <fmt/format.h>

#include "app/worker/store_worker.hpp"
#include "core/store/open.hpp"
#include "core/store/store_error.hpp"
#include "main/loop/catch_up.hpp"
#include "main/loop/catch_up_log.hpp"
#include "main/loop/expiry_start.hpp"
#include "main/loop/files_at_start.hpp"
#include "main/startup/config_watch.hpp"
#include "main/startup/config_write.hpp"
#include "main/startup/files.hpp"
#include "main/startup/frame_log.hpp"
#include "backend/start/client_store_open.hpp"
#include "backend/start/sessions.hpp"
#include "main/startup/terminal.hpp"
#include "main/startup/terminal_facts.hpp"
#include "platform/base/os_error.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/log/log.hpp"

namespace ovla::startup {
namespace fs = std::filesystem;
namespace rt = platform::runtime;

namespace {

// The fixed table of preferences that earlier versions kept in the database.
struct LegacyPreference {
  std::string_view old_key;
  std::string_view setting;
};
constexpr LegacyPreference legacy_preferences[] = {
    {"ui.allowlist_mode", "conversations.allowlist"},
    {"ui.message_layout", "messages.layout"},
};

app::SettingValue preference_value(const std::string& text) {
  if (text == "on") return app::SettingValue::boolean(true);
  if (text == "off") return app::SettingValue::boolean(false);
  return app::SettingValue::text(text);
}

// Whether the file names `key`: "absent" also for a missing file or one that isn't valid TOML.
std::expected<bool, std::string> key_in_file(const fs::path& path, std::string_view key) {
  auto text = read_text_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(
        fmt::format("couldn't read {}: {}", path.string(), platform::base::os_error_text_numbered(text.error())));
  }
  try {
    const toml::table document = toml::parse(*text);
    const auto dot = key.rfind('.');
    const toml::node* section = document.get(key.substr(0, dot));
    return section && section->is_table() && section->as_table()->get(key.substr(dot + 1)) != nullptr;
  } catch (const toml::parse_error&) {
    return false;
  }
}

}  // namespace

ErrorChain history_store_error(std::string_view what, const fs::path& db_path, const core::StoreError& error) {
  if (error.is_disk_full()) {
    return ErrorChain(fmt::format("{}: the disk is full: {} can't be written in {}", what, db_path.filename().string(),
                                  db_path.parent_path().string()),
                      error.text());
  }
  return ErrorChain(fmt::format("{} {}", what, db_path.string()), error.text());
}

rt::Task<void> move_legacy_preferences(core::Store& store, const fs::path& config_path, Config& config,
                                       std::vector<ConfigProblem>& problems) {
  std::vector<ConfigProblem> found;
  const Config defaults;
  for (const LegacyPreference& row : legacy_preferences) {
    const std::string setting(row.setting);
    auto problem = [&](const std::string& error) {
      OVLA_WARN("ovla::config", "moving a preference to the config file failed", {"error", error},
                {"setting", setting});
      found.push_back({fmt::format("couldn't move {} to the config file: {}", setting, error), false});
    };
    auto read = store.get_app_state(std::string(row.old_key));
    auto stored = co_await std::move(read);
    if (!stored) {
      problem(stored.error().text());
      continue;
    }
    if (!*stored) continue;
    const app::SettingValue value = preference_value(**stored);
    const app::SettingValue default_value = *app::setting_get(defaults, setting);
    auto present = key_in_file(config_path, setting);
    if (!present) {
      problem(present.error());
      continue;
    }
    if (!*present && value != default_value) {
      if (app::setting_set(config, setting, value)) {
        OVLA_INFO("ovla::config", "moving a preference from the database to the config file", {"setting", setting});
        auto write = config_write(config_path, SettingSave{setting, value});
        auto written = co_await std::move(write);
        if (!written) {
          problem(written.error());
          continue;
        }
      }
    }
    auto forget = store.delete_app_state(std::string(row.old_key));
    if (auto deleted = co_await std::move(forget); !deleted) problem(deleted.error().text());
  }
  problems.insert(problems.end(), found.begin(), found.end());
}

loop::LoopEnv loop_env_for_run(const rt::Executor& executor, rt::Notify* stop) {
  loop::LoopEnv env;
  env.stop = stop;
  env.terminal_setup = [](bool mouse) { return terminal_setup(mouse); };
  env.config_writer_spawn = [executor](std::string path, rt::UnboundedSender<app::AppEvent> events) {
    return config_writer_spawn(executor, fs::path(path), std::move(events));
  };
  env.config_watch_start = [executor](const std::string& path, rt::UnboundedSender<app::AppEvent> events,
                                      std::vector<std::string>& notes) {
    return config_watch_start(executor, fs::path(path), std::move(events), notes);
  };
  env.frame_log_start = [executor]() { return frame_log_start(executor); };
  return env;
}

rt::Task<RunResult> app_start(std::shared_ptr<core::Backend> backend, rt::Receiver<core::BackendEvent> events,
                              core::Store store, core::BackendCapabilities capabilities, bool guard_on,
                              LaunchOptions launch, const platform::base::TimeZone* time_zone) {
  auto account = co_await backend->account();
  if (!account) co_return std::unexpected(ErrorChain("reading the account", account.error().text()));
  auto contacts = co_await backend->contacts();
  if (!contacts) co_return std::unexpected(ErrorChain("reading contacts", contacts.error().text()));
  auto groups = co_await backend->groups();
  if (!groups) co_return std::unexpected(ErrorChain("reading groups", groups.error().text()));
  loop::backend_ready_log(account->service_id, contacts->size(), groups->size(), capabilities);

  // The people and groups the backend knows, then what it kept: what the history store can't take
  // now is held and written during the run, as what the backend reports then.
  std::vector<core::BackendEvent> caught_up;
  std::vector<core::ConversationId> threads;
  for (const core::ContactRecord& contact : *contacts)
    caught_up.push_back(core::BackendEvent{core::BackendEvent::Contact{contact}});
  for (const core::GroupRecord& group : *groups) {
    caught_up.push_back(core::BackendEvent{core::BackendEvent::Group{group}});
    threads.push_back(core::ConversationId::group(group.id));
  }
  for (const core::ContactRecord& contact : *contacts)
    threads.push_back(core::ConversationId::direct(contact.service_id));
  auto read_kept = backend->kept_events(std::move(threads));
  auto kept = co_await std::move(read_kept);
  if (!kept) {
    loop::catch_up_failed_log(kept.error().text());
  } else {
    std::move(kept->begin(), kept->end(), std::back_inserter(caught_up));
  }
  auto apply = loop::catch_up_apply(store, std::move(caught_up));
  auto applied = co_await std::move(apply);
  if (!applied) co_return std::unexpected(ErrorChain(applied.error().text()));
  if (kept) loop::catch_up_done_log(applied->applied);
  // The read syncs the history took now are applied once: no later start applies them again.
  if (!applied->read_syncs_taken.empty()) {
    auto forgetting = backend->forget_read_syncs(std::move(applied->read_syncs_taken));
    auto forgot = co_await std::move(forgetting);
    if (!forgot) loop::read_syncs_unforgotten_log(forgot.error().text());
  }
  // What disappeared while the program was not running leaves before the first frame; but a pass on
  // a history that misses what the catch-up held would run ahead of it (the marks it drops would
  // let a held copy of an expired message in again): then the pass waits behind it in the run.
  const auto wall =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(wall.count(), 0));
  std::optional<app::AppEvent> startup_expiry;
  std::optional<app::effect::ExpireMessages> startup_pass;
  if (applied->held.empty()) {
    auto expiring = loop::expiry_at_start(store, now);
    startup_expiry = app::AppEvent(co_await std::move(expiring));
  } else {
    startup_pass = loop::expiry_start_pass(now);
  }
  // What earlier runs left in the attachments folder goes before the loop can start a download.
  co_await loop::files_removed_at_start(store, launch.config.attachments_dir);
  auto nicknames = co_await store.load_nicknames();
  if (!nicknames) co_return std::unexpected(ErrorChain(nicknames.error().text()));
  // The conversation list is read here, as the loop's own load would read it, so that the first
  // frame already shows it: a frame without it would be drawn, then the next held back by the
  // frame pacing.
  auto load = app::store_effect_run(store, app::Effect(app::effect::LoadStartup{}));
  std::optional<app::AppEvent> startup_load = co_await std::move(load);

  loop::LoopParams params{
      .backend = std::move(backend),
      .backend_events = std::move(events),
      .store = store,
      .snapshot = loop::StartupSnapshot{std::move(*contacts), std::move(*groups), std::move(*nicknames),
                                        account->service_id, guard_on, capabilities},
      .terminal = std::move(launch.terminal),
      .config = std::move(launch.config),
      .zone = time_zone,
      .startup_load = std::move(startup_load),
      .startup_expiry = std::move(startup_expiry),
      .unwritten = std::move(applied->held),
      .startup_pass = startup_pass,
  };
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  rt::Notify stop(executor);
  wake_up_install(&stop);
  auto run = loop::event_loop(std::move(params), loop_env_for_run(executor, &stop));
  auto result = co_await std::move(run);
  wake_up_install(nullptr);
  co_return result;
}

rt::Task<RunResult> real_run(RunInputs inputs) {
  // A data directory never linked ends the run before anything is made in it: the history store
  // would make it look like an account's.
  if (!inputs.demo_args && backend::client_store_absent(inputs.data_dir))
    co_return std::unexpected(backend::BackendError::not_linked().chain());

  // 1. The history store.
  const core::StoreProfile profile = inputs.real_account ? core::StoreProfile::Signal : core::StoreProfile::Demo;
  auto open = core::store_open(inputs.db_path, profile);
  auto opened = co_await std::move(open);
  if (!opened) co_return std::unexpected(history_store_error("opening the database", inputs.db_path, opened.error()));
  core::Store store = std::move(*opened);

  // 2. What the last run left unsent. A store that can't write now leaves them to a later start.
  auto unsent = co_await store.fail_unsent();
  if (!unsent && !unsent.error().is_storage_failure())
    co_return std::unexpected(
        history_store_error("marking the messages left sending as failed in", inputs.db_path, unsent.error()));
  if (!unsent) {
    OVLA_WARN("ovla", "couldn't mark the messages the last run left sending as failed; a later start does",
              {"error", unsent.error().text()});
  } else if (*unsent > 0) {
    OVLA_INFO("ovla", "messages left sending by the last run marked failed", {"unsent", *unsent});
  }

  // 3. Old preferences into the configuration file.
  co_await move_legacy_preferences(store, inputs.config_path, inputs.config, inputs.problems);

  // 4. The emoji glyphs.
  LaunchOptions launch;
  launch.started = std::chrono::steady_clock::now();
  launch.terminal =
      terminal_facts_at_start(inputs.emoji_override.value_or(inputs.config.emoji), inputs.emoji_override.has_value(),
                              inputs.config, terminal_sources_of_process(), launch.started);
  launch.config.config_path = inputs.config_path.string();
  launch.config.attachments_dir = (inputs.data_dir / "attachments").string();
  launch.config.settings = inputs.config;
  launch.config.problems = inputs.problems;
  launch.config.reader = &config_read_for_reload;  // the update step reads a changed file the same way
  launch.config.theme_files = std::move(inputs.themes);
  launch.config.live = inputs.real_account;

  // 5. The branch.
  RunResult branch;
  if (inputs.demo_args) {
    auto demo = demo_run(*inputs.demo_args, std::move(inputs.allowlist), store, std::move(launch), inputs.time_zone);
    branch = co_await std::move(demo);
  } else {
    OVLA_INFO("ovla", "starting the Signal backend");
    auto open_manager = backend::open_registered_manager(inputs.data_dir, inputs.service);
    auto manager = co_await std::move(open_manager);
    if (!manager) co_return std::unexpected(manager.error());
    auto signal =
        signal_branch(std::move(*manager), std::move(inputs.allowlist), store, std::move(launch), inputs.time_zone);
    branch = co_await std::move(signal);
  }

  // 10. Shut down.
  auto shut_down = run_shut_down(store, std::move(branch), inputs.log_path);
  co_return co_await std::move(shut_down);
}

rt::Task<RunResult> run_shut_down(core::Store& store, RunResult branch, fs::path log_path) {
  if (auto closed = co_await store.close(); !closed)
    co_return std::unexpected(ErrorChain("closing the database", closed.error().text()));
  OVLA_INFO("ovla", "ovla exiting");
  if (panicked.load())
    co_return std::unexpected(
        ErrorChain(fmt::format("ovla stopped after an internal error; the details are in {}", log_path.string())));
  co_return branch;
}

}  // namespace ovla::startup
