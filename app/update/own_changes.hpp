#pragma once
// The account's own edits and deletions for everyone of its messages: applied here at once and
// marked as going out until the backend reports that the service took them (or refused them for
// good), as a message still sending is; one that failed shows as a failed send, and retrying it
// makes it again.

#include <optional>
#include <string>

#include "app/events/app_event.hpp"
#include "app/update/effects.hpp"

namespace ovla::app {

// Marks the change of `target` as going out, stopped (with why) or taken (none), as the backend
// reports it, in the state and the history store.
void own_change_mark(AppState& state, const ConversationId& conversation, const MessageKey& target, bool deletion,
                     std::optional<core::ChangeSending> sending, std::optional<std::string> failure, const Now& now,
                     Effects& out);

// Sends the edit of one of the account's messages, just applied here, marked as going out. While its
// send's copies are being listed, the runner hasn't heard of the send: the edit is held until the
// send goes, and follows it (SendListed). An edit of a message whose send failed is not sent: some
// or all of its recipients lack the message, so it stays as a change not sent, and Retry sends the
// message, then the edit.
void own_edit_start(AppState& state, request::EditMessage edit, const Now& now, Effects& out);

// Sends the deletion for everyone of one of the account's messages, just applied here. A send of it
// not yet begun is withdrawn instead: here while its copies are being listed (its SendListed then
// sends nothing), by the command runner while it waits for its turn (DeleteResult says so); one
// under way is followed by the deletion.
void own_deletion_send(AppState& state, const ConversationId& conversation, const MessageKey& target, const Now& now,
                       Effects& out);

// The backend's answer to an edit or a deletion: a failure to take it at all stops it here. An edit
// the runner dropped, its message's send having failed, needs nothing more when nothing of the
// message went out (sent again, the message carries it); else it stays not sent, as one made after
// the send failed does.
void edit_result_apply(AppState& state, const event::EditResult& result, const Now& now, Effects& out);
void delete_result_apply(AppState& state, const event::DeleteResult& result, const Now& now, Effects& out);

// Makes the stopped change of one of the open conversation's messages again: a deletion, or an
// edit with the text the message shows. The edit of a message whose send failed is made after the
// message is sent again, and follows it: a send reported failed may have reached some recipients,
// whose clients drop the second copy as one they hold (its text not changed); the others get the
// message with the edited text, then the edit, which changes nothing. False when the message has
// no stopped change.
bool own_change_retry(AppState& state, const MessageKey& key, const Now& now, Effects& out);

}  // namespace ovla::app
