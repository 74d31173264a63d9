#pragma once
// Disappearing messages in the update step: when the next expiry pass is due, starting it, and
// what the app does with the messages a pass removed from the history store (off the screen, then
// forgotten by the backend, their files removed).

#include <optional>
#include <set>

#include "app/update/effects.hpp"

namespace ovla::app {

// When the next pass is due on the steady clock: at the next expiry (now when it is past), not
// before a retry after a failed pass; none while there is nothing to expire or a pass runs, and
// none for a time further away than a run lasts (any time the store holds is taken).
std::optional<Instant> expiry_due_at(const AppState& state, const Now& now);

// When the first message on the screen (the open conversation, the search results shown) runs out
// of time, on the steady clock: it leaves then, whether or not the history store has taken what
// started its timer (a reading it holds) or can take the pass that removes it.
std::optional<Instant> shown_expiry_due_at(const AppState& state, const Now& now);

// Takes off the screen the messages there whose time has run out (messages_leave_screen), and
// starts a pass (ExpireMessages) when one is due.
void expiry_tick(AppState& state, const Now& now, Effects& out);

// A pass's outcome: its messages leave the open conversation, the search results and whatever
// names them, and the unread counts they were in; the backend is asked to forget them and their
// files are removed. A pass the store failed (a start's too, which knows no next expiry) is tried
// again after a wait that doubles from 1 s to 30 s; what it would have removed leaves the screen
// meanwhile.
void messages_expired_apply(AppState& state, const event::MessagesExpired& expired, const Now& now, Effects& out);

// The next expiry couldn't be read after a write that may have moved it: what is due may be due
// now, so a pass runs after the wait, as after a pass the store failed, and learns it.
void expiry_next_unknown(AppState& state, const Now& now);

// What a pass the store couldn't take yet would remove (waiting behind held writes): it leaves the
// screen now, as the pass's own messages do, and stays off it until a pass that was written lists it.
void messages_due_apply(AppState& state, const event::MessagesDue& due, const Now& now, Effects& out);

// Messages leave the screen: the open conversation (quotes of them lose their preview), the search
// results shown and whatever names them (messages_left_forget), and they stay off what the store
// reads until a pass that was written lists them (ExpiryState::left).
void messages_leave_screen(AppState& state, const std::set<MessageKey>& gone, const Now& now, Effects& out);

// Whether a message the store read stays off the screen: it left before the store removed it, or
// its time has run out.
bool message_left(const AppState& state, const core::MessageRecord& message, const Now& now);

// Takes out of a page the store read the messages that stay off the screen (message_left).
void messages_left_keep_out(const AppState& state, std::vector<core::MessageRecord>& page, const Now& now);

// Once the backend has forgotten them, the history store drops their marks; a failure leaves the
// marks for the next start to forget.
void messages_forgotten_apply(const event::MessagesForgotten& forgotten, Effects& out);

// What names messages that left (expired, or deleted for everyone) ends: an overlay about one, the
// search results shown of them, the forwarding of one, the links and files listed of them, the
// reply or edit being written to one (so that no reply sends its text out again in a quote, nor an
// edit a new one), their voice note playing and their transcriptions running (stopped), and their
// downloads: those queued never start, one whose file is being listed never fetches
// (download_listed_apply), and those running are settled by orphaned_download_settle when they end. A deletion for everyone names the conversation `in`: the history removes its
// message only from there, so only what names that conversation's message ends.
void messages_left_forget(AppState& state, const std::set<MessageKey>& gone, const std::optional<ConversationId>& in,
                          const Now& now, Effects& out);

// Whether the download of `key` in `conversation` was orphaned by its message's leaving (expired,
// or deleted for everyone in that conversation); forgets the mark.
bool orphaned_download_forget(AppState& state, const AttachmentKey& key, const ConversationId& conversation);

// A download for a message that expired or was deleted for everyone while it ran: saved all the
// same, so that the history store, which holds no row for it, lists its file for removal (then
// removed); neither shown, saved to the downloads folder nor transcribed. False for any other
// download.
bool orphaned_download_settle(AppState& state, const event::DownloadResult& result, Effects& out);

// Saves a download's outcome; a downloaded file is followed by a reading of the files the store
// lists for removal, where it lands when no stored attachment is left to name it (its message
// expired or was deleted meanwhile).
void downloaded_file_save(const AttachmentKey& key, const core::AttachmentRecord& record, Effects& out);

// The files of messages that left the history (expired or deleted) are listed in the history store
// in the same write: once read (FilesToRemove) they are removed, and once removed (FilesRemoved)
// taken off the list. What a run leaves listed, the next start removes.
void files_to_remove_apply(const AppState& state, const event::FilesToRemove& listed, Effects& out);
void files_removed_apply(const event::FilesRemoved& removed, Effects& out);

}  // namespace ovla::app
