#pragma once
// Disappearing messages in the update step: when the next expiry pass is due, starting it, and
// what the app does with the messages a pass removed from the history store (off the screen, then
// forgotten by the backend, their files removed).

#include <optional>

#include "app/update/effects.hpp"

namespace ovla::app {

// When the next pass is due on the steady clock: at the next expiry (now when it is past), not
// before a retry after a failed pass; none while there is nothing to expire or a pass runs, and
// none for a time further away than a run lasts (any time the store holds is taken).
std::optional<Instant> expiry_due_at(const AppState& state, const Now& now);

// Starts a pass (ExpireMessages) when one is due.
void expiry_tick(AppState& state, const Now& now, Effects& out);

// A pass's outcome: its messages leave the open conversation, the search results and whatever
// names them; the backend is asked to forget them and their files are removed. A pass the store
// failed (a start's too, which knows no next expiry) is tried again after a wait that doubles from
// 1 s to 30 s.
void messages_expired_apply(AppState& state, const event::MessagesExpired& expired, const Now& now, Effects& out);

// Once the backend has forgotten them, the history store drops their marks; a failure leaves the
// marks for the next start to forget.
void messages_forgotten_apply(const event::MessagesForgotten& forgotten, Effects& out);

// A download for a message that expired while it ran: its file is removed at once. False for any
// other download.
bool orphaned_download_settle(AppState& state, const event::DownloadResult& result, Effects& out);

}  // namespace ovla::app
