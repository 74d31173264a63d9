/*
 * Fills in people's missing profiles and reports the people as contact events. Both tasks first
 * run the fetch, which retrieves only for a person with a stored key and no stored profile. The
 * report then reads the contact from the store instead of taking the retrieved profile, so it has
 * to come after the fetch has ended.
 */
#include "backend/signal/profiles.hpp"

#include <optional>
#include <utility>

#include "backend/convert/kept.hpp"
#include "backend/store/reads.hpp"
#include "backend/signal/local.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/within.hpp"

namespace ovla::backend {

namespace {

using namespace signal_local;

using Retrieved = std::expected<quarnet::Profile, quarnet::ClientManagerError>;

// False means the event could not be sent, which the list task takes as its sign to stop.
rt::Task<bool> report(ProfileContext& context, core::ServiceId id) {
  auto looking = profile_lookup_local(context.store, id);
  core::ContactRecord contact = co_await std::move(looking);
  auto sending = context.events.send(core::BackendEvent{core::BackendEvent::Contact{std::move(contact)}});
  auto sent = co_await std::move(sending);
  co_return sent.has_value();
}

// The retrieval as a task that holds the retrieving function itself, as it may outlive the fetch
// that gave up on it.
rt::Task<Retrieved> retrieve_owned(RetrieveProfile retrieve, quarnet::Uuid uuid, std::array<std::uint8_t, 32> key) {
  auto retrieving = retrieve(uuid, key);
  co_return co_await std::move(retrieving);
}

}  // namespace

rt::Task<bool> profile_fetch(ProfileContext context, core::ServiceId id) {
  if (id.kind != core::ServiceIdKind::Aci) co_return false;
  quarnet::ContentStore contents{context.store};
  auto key_reading = contents.profile_key(client_service_id(id));
  auto key = co_await std::move(key_reading);
  // A failed read of the key ends the fetch just as a missing key does.
  if (!key || !*key) co_return false;
  auto profile_reading = contents.profile(id.uuid, **key);
  auto stored = co_await std::move(profile_reading);
  // Only a profile actually found ends the fetch here; if this read fails, the retrieval is still
  // tried.
  if (stored && *stored) co_return false;

  // Given up on after the limit, and aborted with this fetch should it be aborted itself.
  auto limited = rt::within(*context.clock, profile_fetch_limit, retrieve_owned(context.retrieve, id.uuid, **key));
  std::optional<Retrieved> retrieved = co_await std::move(limited);
  // The outer optional is empty when time ran out; the inner expected holds the retrieval's own
  // error.
  if (!retrieved) {
    OVLA_DEBUG(target, "fetching a profile timed out");
    co_return false;
  }
  if (!*retrieved) {
    OVLA_DEBUG(target, "fetching a profile failed", {"error", retrieved->error().text()});
    co_return false;
  }
  co_return true;
}

// The limit applies to each person, not the list: three retrievals that all hang take about 15 s.
// If the second of three already has a profile, only the first and third can be reported.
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
  // The fetch's result is ignored because false also covers a profile that was already stored.
  auto reporting = report(context, id);
  (void)co_await std::move(reporting);
}

}  // namespace ovla::backend
