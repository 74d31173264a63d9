#include "main/startup/guarded_start.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "core/allowlist/guard.hpp"

namespace ovla::startup {
namespace rt = platform::runtime;

rt::Task<RunResult> guarded_app_start(std::shared_ptr<core::Backend> backend, rt::Receiver<core::BackendEvent> events,
                                      std::optional<core::Allowlist> allowlist, core::Store store, LaunchOptions launch,
                                      const platform::base::TimeZone* time_zone) {
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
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
  if (guard) {
    // The filter task holds the backend and waits on its events: left running, it would keep the
    // backend's channel open past the backend's own stop.
    guard->filter.abort();
    auto joining = guard->filter.join();
    (void)co_await std::move(joining);
  }
  co_return result;
}

}  // namespace ovla::startup
