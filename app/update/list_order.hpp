#pragma once
// The conversation list: row order, the listed conversations of the current view, pinned slots,
// keeping the open conversation listed after a change, and closing the open conversation.

#include <vector>

#include "app/update/effects.hpp"

namespace ovla::app {

// Pinned first by position, then by last activity newest first (empty last), then by id text.
bool conversation_row_less(const ConversationRow& a, const ConversationRow& b);
// Sorts the rows (stable) in that order.
void conversation_rows_sort(AppState& state);
// The index of the conversation's row, or the number of rows when it has none.
std::size_t conversation_row_index(const AppState& state, const ConversationId& conversation);
// Moves the row at `index`, the only one whose order may have changed, to its place.
void conversation_row_reposition(AppState& state, std::size_t index);

// The ids listed in the current view, in list order (the open conversation counts as listed).
std::vector<ConversationId> listed_conversation_ids(const AppState& state);
// The pinned section of the chats view.
std::vector<ConversationId> pinned_conversation_ids(const AppState& state);
// Whether the conversation is listed in the current view.
bool conversation_listed(const AppState& state, const ConversationId& conversation);

// After a change to `conversation`: when it is open and no longer listed, opens the one that now
// stands in its place (`before` is the listed ids from just before the change).
void open_conversation_follow(AppState& state, const ConversationId& conversation,
                              const std::vector<ConversationId>& before, const Now& now, Effects& out);

// Closes the open conversation: typing stopped, playback stopped, the draft saved; the list takes
// the focus with the conversation under its cursor.
void conversation_close(AppState& state, Effects& out);

}  // namespace ovla::app
