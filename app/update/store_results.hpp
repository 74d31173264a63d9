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
// Lowers the unread counts by what a reading marked; the read sync it came from is forgotten.
void read_marked_apply(AppState& state, const event::ReadMarked& event, Effects& out);

// The keys of the newest n incoming, undeleted messages, oldest first.
std::vector<MessageKey> newest_unread_keys(const std::vector<core::MessageRecord>& messages, std::uint32_t n);

// Puts the older page's messages that precede the oldest loaded one in front of the loaded ones.
void older_page_merge(std::vector<core::MessageRecord>& loaded, std::vector<core::MessageRecord> page);

}  // namespace ovla::app
