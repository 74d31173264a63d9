#pragma once
// The Signal backend's side of the outbox (client-store/outbox.hpp): the account's edits and
// deletions for everyone are kept there as they are made, and sent from there, in the order they
// were made, each until the service takes it, on each connection and whenever a new one is kept.
// Each outcome is reported as a BackendEvent::ChangeState: taken, or stopped for good (the service
// refused it, its recipient or group is gone, or it kept failing for `outbox_give_up_after`). A change
// of a message whose send is under way waits for the send's end; an edit made meanwhile then goes
// only if the message went out, and is done otherwise (the message, sent again, carries it).

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "backend/signal/signal_backend.hpp"
#include "client-store/outbox.hpp"

namespace ovla::backend {

// How long a change that keeps failing for reasons that may pass (the network, a rate limit, the
// store) is tried before it counts as failed, counted from its first failed try.
inline constexpr std::chrono::hours outbox_give_up_after{24};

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
