// The real account's branch of the run: the Signal backend over the registered device's manager,
// the allowlist guard in front of it when an allowlist is set, and the app start-up.
#include "backend/signal/signal_backend.hpp"
#include "main/startup/guarded_start.hpp"
#include "main/startup/run.hpp"

namespace ovla::startup {
namespace rt = platform::runtime;

rt::Task<RunResult> signal_branch(quarnet::ClientManager manager, std::optional<core::Allowlist> allowlist,
                                  core::Store store, LaunchOptions launch, const date::time_zone* time_zone) {
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  backend::SignalRun signal = backend::signal_backend_start(std::move(manager), executor);
  auto start = guarded_app_start(signal.backend, std::move(signal.events), std::move(allowlist), std::move(store),
                                 std::move(launch), time_zone);
  auto result = co_await std::move(start);
  // The app and the guard have ended; the backend's tasks, sockets and client store end here,
  // while the loop still runs to see them through.
  auto stopping = backend::signal_backend_stop(signal);
  co_await std::move(stopping);
  co_return result;
}

}  // namespace ovla::startup
