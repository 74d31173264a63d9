#pragma once
// The message list: one block of rows per message — day and "new messages" separators, the blank
// row between bubbles, and the message in the layout in force (IRC lines or bubbles).

#include <cstddef>

#include "app/views/list_context.hpp"

namespace ovla::app::views {

// The block of loaded message `index` (an empty block past the last one).
MessageBlock message_block(const MessageListContext& context, std::size_t index);

// The IRC rows of message `index`, appended to `block`.
void irc_rows(const MessageListContext& context, std::size_t index, MessageBlock& block);

// The bubble rows of message `index`, appended to `block`.
void bubble_rows(const MessageListContext& context, std::size_t index, MessageBlock& block);

// The content width bubble `index` is drawn with: its natural width, matched with the widths of
// the joined bubbles around it when matching is on.
std::size_t bubble_matched_width(const MessageListContext& context, std::size_t index);

}  // namespace ovla::app::views
