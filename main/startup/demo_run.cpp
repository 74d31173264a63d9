#include <fmt/format.h>

#include "core/demo/backend.hpp"
#include "main/startup/guarded_start.hpp"
#include "main/startup/run.hpp"
#include "platform/log/log.hpp"

namespace ovla::startup {
namespace rt = platform::runtime;

namespace {
// The app-state key that marks a demo directory whose history store has the start-up history.
constexpr std::string_view demo_history_key = "demo_history";

// The conversations' timers the history store keeps from earlier runs in the directory (none when
// it can't be read: the demo's own stand then).
rt::Task<std::vector<std::pair<core::ConversationId, std::uint32_t>>> kept_timers(core::Store store) {
  std::vector<std::pair<core::ConversationId, std::uint32_t>> timers;
  auto load = store.load_conversations();
  auto rows = co_await std::move(load);
  if (!rows) {
    OVLA_WARN("ovla", "could not read the demo's conversations; their timers start as the demo's own",
              {"error", rows.error().text()});
    co_return timers;
  }
  for (const core::ConversationRow& row : *rows) timers.emplace_back(row.id, row.expire_timer);
  co_return timers;
}
}  // namespace

rt::Task<RunResult> demo_run(DemoArgs args, std::optional<core::Allowlist> allowlist, core::Store store,
                             LaunchOptions launch, const platform::base::TimeZone* time_zone) {
  OVLA_INFO("ovla", "starting the demo (mock backend)", {"seed", args.seed}, {"activity_ms", args.activity},
            {"faults", !args.no_faults});
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  // A demo directory used before already holds the start-up history: play on from there.
  auto read = store.get_app_state(std::string(demo_history_key));
  auto delivered = co_await std::move(read);
  const bool history = !(delivered && delivered->has_value());
  core::demo::DemoSettings settings{args.seed, args.activity, args.no_faults, history};
  if (!history) {
    auto reading = kept_timers(store);
    settings.timers = co_await std::move(reading);
  }
  core::demo::DemoRun demo = core::demo::demo_backend_start(settings, executor);
  if (history) {
    auto note = store.set_app_state(std::string(demo_history_key), "1");
    if (auto saved = co_await std::move(note); !saved) {
      OVLA_WARN("ovla", "could not note the demo's start-up history", {"error", saved.error().text()});
    }
  }

  auto start = guarded_app_start(demo.backend, std::move(demo.events), std::move(allowlist), std::move(store),
                                 std::move(launch), time_zone);
  auto result = co_await std::move(start);
  // The backend's task ends before the run returns, so nothing of it outlives what it was given.
  demo.task.abort();
  auto ended = demo.task.join();
  (void)co_await std::move(ended);
  co_return result;
}

}  // namespace ovla::startup
