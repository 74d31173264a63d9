#pragma once
// People's profiles beside the backend task: fetching a profile under its stored key within a time
// limit, the background fetch over a list of people (one ContactUpdated per profile obtained), the
// refresh of a sender first seen in the run, and the people the account knows at start-up.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "backend/convert/outgoing.hpp"
#include "client-store/client_store.hpp"
#include "client-store/contents.hpp"
#include "client/error.hpp"
#include "core/model/backend.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::backend {

// The client manager's profile retrieval (stored profile, or fetched, decrypted and stored).
using RetrieveProfile =
    std::function<platform::runtime::Task<std::expected<quarnet::Profile, quarnet::ClientManagerError>>(
        quarnet::Uuid uuid, std::array<std::uint8_t, 32> key)>;

// What the profile work needs; copies share the store, the channel and the clock.
struct ProfileContext {
  quarnet::ClientStore store;
  RetrieveProfile retrieve;
  platform::runtime::Sender<core::BackendEvent> events;
  platform::runtime::Clock* clock = nullptr;
};

// The limit of one retrieval, and the wait before a first-seen sender's refresh.
inline constexpr std::chrono::seconds profile_fetch_limit{5};
inline constexpr std::chrono::seconds profile_refresh_delay{5};

// Fetches the profile of an ACI that has a stored key and no profile stored under it, within
// profile_fetch_limit. True when a profile was obtained; false otherwise (a failure or the time
// running out is logged at DEBUG; store read failures are dropped).
platform::runtime::Task<bool> profile_fetch(ProfileContext context, core::ServiceId id);

// profile_fetch over the list, one person after another; one ContactUpdated per profile obtained.
// Stops when the event channel is closed.
platform::runtime::Task<void> profile_fetch_task(ProfileContext context, std::vector<core::ServiceId> ids);

// Waits profile_refresh_delay, fetches the person's profile and reports the person in any case.
platform::runtime::Task<void> profile_refresh_task(ProfileContext context, core::ServiceId id);

}  // namespace ovla::backend
