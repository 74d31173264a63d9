#pragma once
// Applying backend events (received, synced and the user's own) to the conversation list, the
// open conversation, typing, the connection state and notifications.

#include <cstddef>
#include <optional>
#include <vector>

#include "app/update/effects.hpp"
#include "core/model/backend_event.hpp"

namespace ovla::app {

// Applies one event; the events the history store keeps are handed to it first
// (StoreBackendEvent at index 0).
void backend_event_apply(AppState& state, core::BackendEvent event, const Now& now, Effects& out);

// At most this many messages that came in this run are noted as counted (AppState::unread_arrived).
inline constexpr std::size_t unread_arrived_most = 4096;

// The open conversation is seen: the terminal has the focus, its first page is in and the view
// follows the newest message.
bool open_conversation_seen(const AppState& state);

// The palette's chats, forwarding targets and people follow the conversations: one open while
// they change is rebuilt, its selection kept.
void palette_follow_conversations(AppState& state, const Now& now);

// Hands an event to the open conversation (held back while its first page loads). Without a
// conversation id the event concerns whichever conversation is open.
void open_view_apply(AppState& state, const std::optional<ConversationId>& conversation,
                     const core::BackendEvent& event);

// Applies a recipient's delivery or read receipt to a message's receipts, ordered by time then
// recipient: a read stays read.
void receipt_entries_apply(std::vector<core::ReceiptRecord>& receipts, const core::BackendEvent::Receipt& receipt);

// Applies a message, receipt, reaction, edit or deletion to a list of loaded messages.
void loaded_messages_apply(std::vector<core::MessageRecord>& messages, const core::BackendEvent& event);

// A reading of the conversation at `at` (ms since the epoch) starts the timers of its received
// messages that have not started, up to `upto` when it names one (a read on another device), as the
// history store starts them once it takes the reading: so that they leave the screen at their
// time even while the store can't take it yet.
void reading_timers_start(std::vector<core::MessageRecord>& messages, const ConversationId& conversation,
                          std::uint64_t at, const std::optional<MessageKey>& upto = std::nullopt);
// The open conversation read on another device up to `upto`, at `at`: what it read needs no read
// receipt from here, is seen, and starts its timers.
void open_read_upto(OpenConversation& open, const MessageKey& upto, std::uint64_t at);
// Whether such a reading starts the message's timer.
bool reading_starts_timer(const core::MessageRecord& message, const ConversationId& conversation,
                          const std::optional<MessageKey>& upto);

core::MessageRecord message_clone(const core::MessageRecord& message);

// The loaded message with this key, searched from the newest; null when not loaded.
core::MessageRecord* loaded_message_find(std::vector<core::MessageRecord>& messages, const MessageKey& key);
const core::MessageRecord* loaded_message_find(const std::vector<core::MessageRecord>& messages, const MessageKey& key);

}  // namespace ovla::app
