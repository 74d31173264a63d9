// The real account's branch of the run: the Signal backend over the registered device's manager,
// the allowlist guard in front of it when an allowlist is set, and the app start-up.
#include <fmt/format.h>

#include "backend/signal/signal_backend.hpp"
#include "core/allowlist/guard.hpp"
#include "main/startup/run.hpp"

namespace ovla::startup {
namespace rt = platform::runtime;

rt::Task<RunResult> signal_branch(quarnet::ClientManager manager, std::optional<core::Allowlist> allowlist,
                                  core::Store store, LaunchOptions launch, const date::time_zone* time_zone) {
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  backend::SignalRun signal = backend::signal_backend_start(std::move(manager), executor);

  std::shared_ptr<core::Backend> backend = signal.backend;
  rt::Receiver<core::BackendEvent> events = std::move(signal.events);
  std::optional<core::StartedGuard> guard;
  if (allowlist) {
    guard.emplace(core::allowlist_guard_start(executor, std::move(*allowlist), backend, std::move(events)));
    backend = guard->guard;
    events = std::move(guard->events);
  }
  const bool guard_on = guard.has_value();
  auto start = app_start(std::move(backend), std::move(events), std::move(store), core::BackendCapabilities::all(),
                         guard_on, std::move(launch), time_zone);
  auto result = co_await std::move(start);
  signal.task.abort();
  co_return result;
}

}  // namespace ovla::startup
