#include "backend/signal/profiles.hpp"

#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "backend/convert/kept.hpp"
#include "backend/store/reads.hpp"
#include "backend/signal/local.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovla::backend {

namespace {

using namespace signal_local;

using Retrieved = std::expected<quarnet::Profile, quarnet::ClientManagerError>;

rt::Task<bool> report(ProfileContext& context, core::ServiceId id) {
  auto looking = profile_lookup_local(context.store, id);
  core::ContactRecord contact = co_await std::move(looking);
  auto sending = context.events.send(core::BackendEvent{core::BackendEvent::Contact{std::move(contact)}});
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

}  // namespace

rt::Task<bool> profile_fetch(ProfileContext context, core::ServiceId id) {
  if (id.kind != core::ServiceIdKind::Aci) co_return false;
  quarnet::ContentStore contents{context.store};
  auto key_reading = contents.profile_key(client_service_id(id));
  auto key = co_await std::move(key_reading);
  if (!key || !*key) co_return false;
  auto profile_reading = contents.profile(id.uuid, **key);
  auto stored = co_await std::move(profile_reading);
  if (stored && *stored) co_return false;

  // The retrieval and the deadline race; whichever ends first is taken and the other abandoned.
  // Both end with this fetch, should it be aborted itself.
  auto executor = co_await boost::asio::this_coro::executor;
  auto [tx, rx] = rt::bounded_channel<std::optional<Retrieved>>(executor, 2);
  rt::TaskSet race;
  auto retrieval = race.spawn(
      executor, [tx, retrieve = context.retrieve, uuid = id.uuid, profile_key = **key]() mutable -> rt::Task<void> {
        auto retrieving = retrieve(uuid, profile_key);
        Retrieved result = co_await std::move(retrieving);
        (void)tx.try_send(std::optional<Retrieved>(std::move(result)));
      });
  rt::Clock* clock = context.clock;
  const auto due = clock->steady_now() + profile_fetch_limit;
  auto deadline = race.spawn(executor, [tx, clock, due]() mutable -> rt::Task<void> {
    auto waiting = rt::sleep_until(*clock, due);
    co_await std::move(waiting);
    (void)tx.try_send(std::optional<Retrieved>());
  });
  { auto dropped = std::move(tx); }
  auto receiving = rx.recv();
  auto first = co_await std::move(receiving);
  retrieval.abort();
  deadline.abort();
  if (!first || !*first) {
    OVLA_DEBUG(target, "fetching a profile timed out");
    co_return false;
  }
  if (!**first) {
    OVLA_DEBUG(target, "fetching a profile failed", {"error", (**first).error().text()});
    co_return false;
  }
  co_return true;
}

rt::Task<void> profile_fetch_task(ProfileContext context, std::vector<core::ServiceId> ids) {
  for (const auto& id : ids) {
    if (context.events.is_closed()) co_return;
    auto fetching = profile_fetch(context, id);
    if (!co_await std::move(fetching)) continue;
    auto reporting = report(context, id);
    if (!co_await std::move(reporting)) co_return;
  }
}

rt::Task<void> profile_refresh_task(ProfileContext context, core::ServiceId id) {
  auto waiting = rt::sleep_for(*context.clock, profile_refresh_delay);
  co_await std::move(waiting);
  auto fetching = profile_fetch(context, id);
  (void)co_await std::move(fetching);
  auto reporting = report(context, id);
  (void)co_await std::move(reporting);
}

}  // namespace ovla::backend
