#pragma once
// The history store's answers about the open conversation's messages and the unread counts.

#include <cstdint>
#include <vector>

#include "app/update/effects.hpp"

namespace ovla::app {

void messages_loaded_apply(AppState& state, const event::MessagesLoaded& event, const Now& now, Effects& out);
void older_messages_loaded_apply(AppState& state, const event::OlderMessagesLoaded& event, const Now& now,
                                 Effects& out);
void messages_around_loaded_apply(AppState& state, const event::MessagesAroundLoaded& event, const Now& now,
                                  Effects& out);
void message_detail_loaded_apply(AppState& state, const event::MessageDetailLoaded& event);
// A read sync reaches the open conversation up to the newest of the messages the store places
// there (FindReadReach), though none of them is loaded.
void read_reached_apply(AppState& state, const event::ReadReached& event);
// Lowers the unread counts by what a reading marked, and by the unread messages a deletion for
// everyone took away (unread_removed_count); the read sync it came from is forgotten.
void read_marked_apply(AppState& state, const event::ReadMarked& event, Effects& out);

// The list's unread counts keep pace with the messages leaving the history, whether or not it has
// taken their removal yet. A deleted message the list counted itself as it came in this run, and
// nothing read since (AppState::unread_arrived), leaves its count at once; of the others, the app
// asks, before it queues the writes that remove them, which the history counts as unread
// (FindUnreadLeaving): those leave their counts at once, but in a conversation read here in this
// run (a reading the history may not have taken yet)
// (unread_leaving_count, also for what a pass would remove, MessagesDue); a removal the history
// then reports written (a pass's, a deletion for everyone's) lowers a count only for a message the
// list's count still had (unread_removed_count), so that none leaves twice. A deletion for everyone
// names its `conversation`: a message elsewhere doesn't leave (the history won't remove it).
void unread_leaving_find(AppState& state, const std::vector<MessageKey>& messages,
                         const std::optional<ConversationId>& conversation, Effects& out);
void unread_leaving_count(AppState& state, const std::vector<core::ExpiredMessage>& leaving);
void unread_removed_count(AppState& state, const core::ExpiredMessage& removed);

// The keys of the newest n incoming, undeleted messages, oldest first.
std::vector<MessageKey> newest_unread_keys(const std::vector<core::MessageRecord>& messages, std::uint32_t n);

// Puts the older page's messages that precede the oldest loaded one in front of the loaded ones.
void older_page_merge(std::vector<core::MessageRecord>& loaded, std::vector<core::MessageRecord> page);

}  // namespace ovla::app
