#pragma once
// The backend task: keeps the account connected (connecting, connected, offline and retrying with
// a growing delay, unlinked), hands every received item to its handler, and reports connection
// states and failures to the app. The stream, the handler and the clock are plugged in, so the
// task's course can be followed without a service or real time.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include "backend/convert/outgoing.hpp"
#include "backend/store/reads.hpp"
#include "client/error.hpp"
#include "client/receive.hpp"
#include "client-store/client_store.hpp"
#include "core/model/backend.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task.hpp"

namespace ovla::backend {

// The next item of an open stream; nothing once the stream has ended.
using ItemSource = std::function<platform::runtime::Task<std::optional<quarnet::ReceiveItem>>()>;
// Opens a stream on a fresh copy of the client manager.
using OpenItems = std::function<platform::runtime::Task<std::expected<ItemSource, quarnet::ClientManagerError>>()>;
// Handles one item to its end; false when the app's side of the event channel is gone.
using HandleItem = std::function<platform::runtime::Task<bool>(quarnet::ReceiveItem)>;

// The first wait before reconnecting, and the longest.
inline constexpr std::chrono::seconds first_reconnect_delay{1};
inline constexpr std::chrono::seconds longest_reconnect_delay{60};
// The wait after `delay`: twice as long, at most longest_reconnect_delay.
std::chrono::seconds next_reconnect_delay(std::chrono::seconds delay);

// How many refusals of the account's login in a row it takes before the device counts as unlinked:
// one refusal may be the service's passing trouble, and being unlinked ends the backend for the run.
inline constexpr int unauthorized_attempts_to_unlink = 3;

// Whether a client manager error is the service refusing the account's credentials.
bool manager_error_is_unauthorized(const quarnet::ClientManagerError& error);

// Asks the service whether it still takes the account's login: nothing when it does, its refusal
// (a ServiceError of kind Unauthorized) when it doesn't, any other error when it couldn't be asked.
using CheckLogin = std::function<platform::runtime::Task<std::expected<void, quarnet::ClientManagerError>>()>;

// The connection loop. Ends when a send on `events` fails or the device is unlinked. The wait
// before reconnecting grows with each attempt that fails or ends before its stream has caught up,
// and starts over once one has.
//
// The device is unlinked once the service has refused its login unauthorized_attempts_to_unlink
// times in a row. A refusal is an attempt whose opening fails as unauthorized, or, since the
// service may take the socket before it looks at the credentials and then just close it, an
// attempt that fails otherwise or a stream that ends after which `check_login` is refused. A
// stream item, or a login the check accepts, shows the login is good and starts the count over.
// Without `check_login` (empty) only the openings count.
platform::runtime::Task<void> backend_connection_loop(OpenItems open, HandleItem handle, CheckLogin check_login,
                                                      platform::runtime::Sender<core::BackendEvent> events,
                                                      platform::runtime::Clock& clock);

// What the item handler needs from the rest of the backend.
struct ItemContext {
  quarnet::ClientStore store;
  std::shared_ptr<GroupMap> groups;
  core::ServiceId own;
  platform::runtime::Sender<core::BackendEvent> events;
  // Starts the request for the phone's contacts (beside the task; not awaited).
  std::function<void()> request_contacts;
  // The people the account knows, with the background profile fetch for them started.
  std::function<boost::asio::awaitable<core::BackendResult<std::vector<core::ContactRecord>>>()> contacts;
  // Starts the profile refresh of a sender seen for the first time (beside the task).
  std::function<void(core::ServiceId)> refresh_profile;
  // The group server's parameters, which judge the group changes in groups' messages (none: no
  // change counts).
  std::shared_ptr<const GroupServerKey> group_server{};
  // Told once each connection has caught up: the outbox learns that the connection stands and
  // starts sending what it holds (beside the task; not awaited).
  std::function<void()> outbox_flush{};
};

// The state the handler keeps for the whole run, across reconnections.
class ReceivedItems {
 public:
  explicit ReceivedItems(ItemContext context) : context_(std::move(context)) {}

  // One item to its end; false when a send on the event channel failed.
  platform::runtime::Task<bool> handle(quarnet::ReceiveItem item);

  bool contacts_requested() const { return contacts_requested_; }
  const std::set<core::ServiceId>& seen_senders() const { return reported_.seen_senders; }

 private:
  platform::runtime::Task<bool> send(core::BackendEvent event);

  ItemContext context_;
  ReportedPeople reported_;
  bool contacts_requested_ = false;
};

}  // namespace ovla::backend
