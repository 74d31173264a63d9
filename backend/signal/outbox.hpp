#pragma once
// The Signal backend's side of the outbox (client-store/outbox.hpp): the account's edits and
// deletions for everyone are kept there as they are made, and sent from there, in the order they
// were made, each until the service takes it, on each connection and whenever a new one is kept.
// Each outcome is reported as a BackendEvent::ChangeState: taken, or stopped for good (the service
// refused it, its recipient or group is gone, or it failed `outbox_give_up_after_tries` times while
// connected). A failure that may pass holds the change, and every later one, shown going out: while
// the connection stands it is tried again after a growing wait (outbox_retry_wait), offline at the
// next connection. A change of a message whose send is under way waits for the send's end; an edit
// made meanwhile then goes only if the message went out, and is done otherwise (the message, sent
// again, carries it).

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "backend/signal/signal_backend.hpp"
#include "client-store/outbox.hpp"

namespace ovla::backend {

// The wait before a change whose try failed in a way that may pass is tried again: 1 s after the
// first failed try, doubling with each, at most 5 minutes; or what the service asks with a rate
// limit (Retry-After), at most a day.
inline constexpr std::chrono::seconds outbox_first_retry_wait{1};
inline constexpr std::chrono::minutes outbox_longest_retry_wait{5};
inline constexpr std::chrono::hours outbox_longest_service_wait{24};
std::chrono::milliseconds outbox_retry_wait(std::int64_t tries, const core::BackendFailure& failure);

// How many tries of a change that keep failing in ways that may pass (the network, the service's
// failures, a rate limit, the store) it takes before it counts as not sent: about a day of trying
// at the longest wait. Only tries made while connected count, so that neither time asleep or
// offline nor the tries of a connection coming up use them up.
inline constexpr std::int64_t outbox_give_up_after_tries = 300;

// Keeps the change (an edit, or a deletion for everyone, of the account's message sent at
// `target_sent_at` in `conversation`, made at `at`) and starts sending what the outbox holds.
// Fails only when it can't be kept: NotFound for a group the backend doesn't know, Storage.
boost::asio::awaitable<core::BackendResult<void>> outbox_keep(std::shared_ptr<SignalShared> shared,
                                                              core::ConversationId conversation,
                                                              std::uint64_t target_sent_at, std::uint64_t at,
                                                              brenik::OutgoingContent body);

// Starts sending what the outbox holds, unless that already runs (then it goes on with what was
// kept meanwhile).
void outbox_flush_start(const std::shared_ptr<SignalShared>& shared);

// The connection has caught up: what waits goes now (a wait for a failure that may pass ends but
// the service's own), and it is tried again after each wait while the connection stands.
void outbox_connection_caught_up(const std::shared_ptr<SignalShared>& shared);
// The connection is down: what waits is held until the next connection catches up.
void outbox_connection_lost(const std::shared_ptr<SignalShared>& shared);

// Ends once no flush runs (at once when none does). What the service hasn't taken when the caller
// stops waiting stays kept and goes out at the next start.
platform::runtime::Task<void> outbox_flush_settled(std::shared_ptr<SignalShared> shared);

// Whether a failure of a send stops it for good: only an answer no retry can change (the service
// refused the request, the recipient or group is unknown, the account is no longer linked). The
// network (a connection closed, reset or refused, TLS, a time-out), the service's passing failures
// (HTTP 5xx, 408), a rate limit (413, 429) and the client store may pass. The failure comes from
// core_error_from_manager, the one conversion of a send's error.
bool send_failure_is_final(const core::BackendFailure& failure);

}  // namespace ovla::backend
