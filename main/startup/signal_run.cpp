// The real account's branch of the run: the Signal backend over the registered device's manager,
// the allowlist guard in front of it when an allowlist is set, and the app start-up.
#include "backend/convert/kept.hpp"
#include "backend/signal/signal_backend.hpp"
#include "main/startup/guarded_start.hpp"
#include "main/startup/run.hpp"

namespace ovla::startup {
namespace rt = platform::runtime;

namespace {

// The allowlist in the client layer's terms, for its receive loop.
quarnet::ReceiveAllowlist receive_allowlist_of(const core::Allowlist& allowlist) {
  quarnet::ReceiveAllowlist out;
  for (const core::ServiceId& person : allowlist.people) out.people.insert(backend::client_service_id(person));
  out.groups.insert(allowlist.groups.begin(), allowlist.groups.end());
  return out;
}

}  // namespace

rt::Task<RunResult> signal_branch(quarnet::ClientManager manager, std::optional<core::Allowlist> allowlist,
                                  core::Store store, LaunchOptions launch, const platform::base::TimeZone* time_zone) {
  const rt::Executor executor = co_await boost::asio::this_coro::executor;
  // What isn't listed is dropped as it arrives, before it is stored; the guard filters again.
  if (allowlist) manager.set_receive_allowlist(receive_allowlist_of(*allowlist));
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
