#pragma once
// The message list: one block of rows per message — day and "new messages" separators, the blank
// row between bubbles, and the message in the layout in force (IRC lines or bubbles).

#include <cstddef>

#include "app/views/list_context.hpp"

namespace ovla::app::views {

// The block of loaded message `index` (an empty block past the last one), every row made.
MessageBlock message_block(const MessageListContext& context, std::size_t index);
// The same with only the rows in `window` made; the others are counted.
MessageBlock message_block(const MessageListContext& context, std::size_t index, const RowWindow& window);

// The row of a notice (a change of the disappearing-messages timer): its text centred, in either
// layout, appended to `block` likewise.
void notice_rows(const MessageListContext& context, std::size_t index, MessageBlock& block,
                 const RowWindow& window = {});

// The IRC rows of message `index`, appended to `block` (its lead rows, all made, before them).
void irc_rows(const MessageListContext& context, std::size_t index, MessageBlock& block, const RowWindow& window = {});

// The bubble rows of message `index`, appended to `block` likewise.
void bubble_rows(const MessageListContext& context, std::size_t index, MessageBlock& block,
                 const RowWindow& window = {});

// The content width bubble `index` is drawn with: its natural width, matched with the widths of
// the joined bubbles around it when matching is on.
std::size_t bubble_matched_width(const MessageListContext& context, std::size_t index);

}  // namespace ovla::app::views
