/*
 * Ties a textual id and a description to each listed Action value, and looks rows up in either
 * direction. Both lookups scan the same array from the top and hand back a pointer into it, while
 * the span gives callers the rows in order. The array is constant data built at compile time, so
 * calls need no set-up and no particular order, and share no changing state. Going from an id to
 * its action and back again lands on the same row, because no id and no action occurs twice.
 */
#include "app/actions/action.hpp"

#include <array>

namespace ovla::app {
namespace {

// The size is written out, so a 78th row does not compile until it is raised. Raising it too far
// does compile: the spare rows are value-initialised, with an empty id and the default action
// AppBack. Rows differ by kind, or by argument within a kind: input.newline and
// input.delete_backward are both InputEdit, with arguments 0x110000 and 0x110001, while
// conversation.pin and conversation.pinned.1 both carry 1 under different kinds. Typed characters,
// overlay keys and palette keys have no row. Renaming an id makes lookups of the old one fail.
constexpr std::array<ActionInfo, 77> table{{
    {"palette.open", "Command palette", Action::of(ActionKind::PaletteOpen)},
    {"palette.keys", "Keybindings", Action::of(ActionKind::PaletteKeys)},
    {"app.quit", "Quit", Action::of(ActionKind::AppQuit)},
    {"app.redraw", "Redraw the screen", Action::of(ActionKind::AppRedraw)},
    {"app.interrupt", "Quit (press twice)", Action::of(ActionKind::AppInterrupt)},
    {"app.back", "Back, dismiss", Action::of(ActionKind::AppBack)},
    {"notifications.toggle_bell", "Do not disturb (bell off or on)", Action::of(ActionKind::NotificationsToggleBell)},
    {"attachment.paste_image", "Paste an image from the clipboard", Action::of(ActionKind::AttachmentPasteImage)},
    {"attachment.view_staged", "Show the image about to be sent", Action::of(ActionKind::AttachmentViewStaged)},
    {"conversation.previous", "Previous conversation", Action::of(ActionKind::ConversationPrevious)},
    {"conversation.next", "Next conversation", Action::of(ActionKind::ConversationNext)},
    {"conversation.first", "First conversation", Action::of(ActionKind::ConversationFirst)},
    {"conversation.last", "Last conversation", Action::of(ActionKind::ConversationLast)},
    {"conversation.pinned.1", "Open pinned conversation 1", Action::pinned(1)},
    {"conversation.pinned.2", "Open pinned conversation 2", Action::pinned(2)},
    {"conversation.pinned.3", "Open pinned conversation 3", Action::pinned(3)},
    {"conversation.pinned.4", "Open pinned conversation 4", Action::pinned(4)},
    {"conversation.pinned.5", "Open pinned conversation 5", Action::pinned(5)},
    {"conversation.pinned.6", "Open pinned conversation 6", Action::pinned(6)},
    {"conversation.pinned.7", "Open pinned conversation 7", Action::pinned(7)},
    {"conversation.pinned.8", "Open pinned conversation 8", Action::pinned(8)},
    {"conversation.pinned.9", "Open pinned conversation 9", Action::pinned(9)},
    {"conversation.menu", "Conversation menu", Action::conversation_op(ConversationOp::Menu)},
    {"conversation.pin", "Pin or unpin", Action::conversation_op(ConversationOp::Pin)},
    {"conversation.move_up", "Move pin up", Action::conversation_op(ConversationOp::MoveUp)},
    {"conversation.move_down", "Move pin down", Action::conversation_op(ConversationOp::MoveDown)},
    {"conversation.mute", "Mute or unmute", Action::conversation_op(ConversationOp::Mute)},
    {"conversation.mentions", "Notify for mentions only or every message",
     Action::conversation_op(ConversationOp::Mentions)},
    {"conversation.hide", "Hide or unhide", Action::conversation_op(ConversationOp::Hide)},
    {"conversation.archive", "Archive or unarchive", Action::conversation_op(ConversationOp::Archive)},
    {"conversation.allow", "Allowlist add or remove", Action::conversation_op(ConversationOp::Allow)},
    {"conversation.disappearing", "Disappearing messages", Action::conversation_op(ConversationOp::Disappearing)},
    {"list.allowlist_mode", "Allowlist mode on or off", Action::conversation_op(ConversationOp::AllowlistMode)},
    {"list.switch_view", "Chats or archive", Action::conversation_op(ConversationOp::SwitchView)},
    {"view.sidebar", "Show or hide the conversation list", Action::of(ActionKind::ViewSidebar)},
    {"view.info", "Show or hide conversation info", Action::of(ActionKind::ViewInfo)},
    {"focus.next", "Next pane", Action::of(ActionKind::FocusNext)},
    {"focus.previous", "Previous pane", Action::of(ActionKind::FocusPrevious)},
    {"focus.input", "Write a message", Action::of(ActionKind::FocusInput)},
    {"scroll.page_up", "Scroll up a page", Action::of(ActionKind::ScrollPageUp)},
    {"scroll.page_down", "Scroll down a page", Action::of(ActionKind::ScrollPageDown)},
    {"input.send", "Send", Action::of(ActionKind::InputSend)},
    {"input.newline", "New line", Action::input_op(InputOp::Newline)},
    {"input.delete_backward", "Delete character before", Action::input_op(InputOp::DeleteBackward)},
    {"input.delete_forward", "Delete character after", Action::input_op(InputOp::DeleteForward)},
    {"input.delete_word_backward", "Delete word before", Action::input_op(InputOp::DeleteWordBackward)},
    {"input.delete_word_forward", "Delete word after", Action::input_op(InputOp::DeleteWordForward)},
    {"input.delete_to_line_start", "Delete to line start", Action::input_op(InputOp::DeleteToLineStart)},
    {"input.delete_to_line_end", "Delete to line end", Action::input_op(InputOp::DeleteToLineEnd)},
    {"input.left", "Cursor left", Action::input_op(InputOp::Left)},
    {"input.right", "Cursor right", Action::input_op(InputOp::Right)},
    {"input.word_left", "Word left", Action::input_op(InputOp::WordLeft)},
    {"input.word_right", "Word right", Action::input_op(InputOp::WordRight)},
    {"input.line_start", "Line start", Action::input_op(InputOp::LineStart)},
    {"input.line_end", "Line end", Action::input_op(InputOp::LineEnd)},
    {"input.up", "Line up; select newest message when empty", Action::input_op(InputOp::Up)},
    {"input.down", "Line down", Action::input_op(InputOp::Down)},
    {"message.older", "Select older message", Action::of(ActionKind::MessageOlder)},
    {"message.newer", "Select newer message", Action::of(ActionKind::MessageNewer)},
    {"message.oldest", "Select oldest loaded message", Action::of(ActionKind::MessageOldest)},
    {"message.newest", "Select newest message", Action::of(ActionKind::MessageNewest)},
    {"message.menu", "Message menu", Action::of(ActionKind::MessageMenu)},
    {"message.info", "Message info", Action::of(ActionKind::MessageInfo)},
    {"message.reply", "Reply", Action::of(ActionKind::MessageReply)},
    {"message.react", "React", Action::of(ActionKind::MessageReact)},
    {"message.copy", "Copy text", Action::of(ActionKind::MessageCopy)},
    {"message.forward", "Forward message", Action::of(ActionKind::MessageForward)},
    {"message.edit", "Edit message", Action::of(ActionKind::MessageEdit)},
    {"message.delete", "Delete for everyone", Action::of(ActionKind::MessageDelete)},
    {"message.open_link", "Open link", Action::of(ActionKind::MessageOpenLink)},
    {"message.play", "Play or stop voice note", Action::of(ActionKind::MessagePlay)},
    {"message.transcribe", "Transcribe voice note", Action::of(ActionKind::MessageTranscribe)},
    {"attachments.download", "Download attachment", Action::of(ActionKind::AttachmentsDownload)},
    {"attachments.open", "View or open attachment", Action::of(ActionKind::AttachmentsOpen)},
    {"attachments.save", "Save attachment to Downloads", Action::of(ActionKind::AttachmentsSave)},
    {"message.search", "Search messages", Action::of(ActionKind::MessageSearch)},
    {"message.jump_unread", "Jump to unread", Action::of(ActionKind::MessageJumpUnread)},
}};

}  // namespace

// The span views the static array itself, so nothing is copied and it stays valid for the whole
// run; its length comes from the array type.
std::span<const ActionInfo> action_table() { return table; }

// Ids are compared as whole strings, case included: "conversation.pinned" finds nothing, though
// nine ids begin with it.
const ActionInfo* action_by_id(std::string_view id) {
  for (const ActionInfo& row : table) {
    // row is a reference into table, so its address outlives the call; looping over copies would
    // return a pointer to a dead local.
    if (row.id == id) return &row;
  }
  // An unlisted id is an ordinary outcome, not an error, so callers must test the pointer before
  // using it.
  return nullptr;
}

// Kind and argument must both match: Action::pinned(3) finds conversation.pinned.3, while
// Action::pinned(10) runs through the whole table and finds nothing.
const ActionInfo* action_info(const Action& action) {
  for (const ActionInfo& row : table) {
    // Should two rows ever share an action, the earlier one would supply the id and description,
    // and row order would start to matter here.
    if (row.action == action) return &row;
  }
  // Well-formed actions get here too: inserting the character "a" is InputEdit with argument 0x61,
  // which no row holds.
  return nullptr;
}

}  // namespace ovla::app
