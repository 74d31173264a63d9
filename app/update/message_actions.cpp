/*
 * Runs the actions a user can take on one message and moves the selection to a message.
 * message_action_run picks a handler by the kind of action; the handlers here take a MessageKey
 * and look the message up again among the loaded messages of the open conversation, so a key whose
 * message is gone changes no message. They write straight to AppState (overlay, focus, composer,
 * footer) and append to Effects what must happen outside it, such as clipboard, loading and
 * sending. Deleting and editing only begin here: one opens a confirmation, the other fills the
 * composer. The jumps select a loaded message or ask for the messages around it.
 */
#include "app/update/message_actions.hpp"

#include <algorithm>

#include "app/state/conversation_open.hpp"
#include "app/state/lookups.hpp"
#include "app/state/mentions.hpp"
#include "app/ui/emoji/reactions.hpp"
#include "app/update/attachments.hpp"
#include "app/update/effects.hpp"
#include "app/update/forwarding.hpp"
#include "app/update/input_edits.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/downloads.hpp"
#include "app/update/key_dispatch.hpp"
#include "app/update/list_order.hpp"
#include "app/update/own_changes.hpp"
#include "app/update/step.hpp"
#include "core/files/file_names.hpp"
#include "platform/base/overloaded.hpp"

namespace ovla::app {
namespace {

// Null when the message is not loaded or not actionable. A non-null result also proves that
// state.open is set, which is why callers dereference it without a check of their own.
const core::MessageRecord* find_live(const AppState& state, const MessageKey& key) {
  const core::MessageRecord* message = loaded_message(state, key);
  return message && message_actionable(*message) ? message : nullptr;
}

// Needs an open conversation; both callers have just found the message loaded in it.
void select_message(AppState& state, const MessageKey& key) {
  state.open->selection = Selection{key, true};
  state.focus = Pane::Messages;
}

void reply(AppState& state, const MessageKey& key) {
  const core::MessageRecord* message = find_live(state, key);
  if (!message) return;
  state.open->reply_to = ReplyTo{message_text(state, *message).value_or(""), key};
  state.focus = Pane::Input;
}

// Opens the picker with the cursor on the user's own reaction, if there is one. With an own
// reaction equal to the third choice, selected becomes 2; with none, or one that is not among the
// choices, it stays 0.
void react(AppState& state, const MessageKey& key) {
  const core::MessageRecord* message = find_live(state, key);
  if (!message) return;
  std::size_t selected = 0;
  const auto own = std::find_if(message->reactions.begin(), message->reactions.end(),
                                [&](const core::ReactionRecord& r) { return r.sender == state.own_id; });
  if (own != message->reactions.end()) {
    const std::vector<std::string> choices = reaction_choices(state.recent_reactions);
    for (std::size_t i = 0; i < choices.size(); ++i) {
      if (ui::emoji_eq(choices[i], own->emoji)) {
        selected = i;
        break;
      }
    }
  }
  state.overlay = Overlay{Overlay::ReactionPicker{selected, key, std::nullopt}};
}

void copy_text(AppState& state, const MessageKey& key, const Now& now, Effects& out) {
  const core::MessageRecord* message = find_live(state, key);
  std::optional<std::string> text = message ? message_text(state, *message) : std::nullopt;
  // A message that is gone and one without text end the same way, with a notice and no clipboard
  // effect.
  if (!text) {
    footer_confirm(state, "Nothing to copy", now);
    return;
  }
  footer_confirm(state, "Copied to the clipboard", now);
  out.emplace_back(effect::CopyToClipboard{std::move(*text)});
}

void info(AppState& state, const MessageKey& key, Effects& out) {
  const core::MessageRecord* message = find_live(state, key);
  if (!message) return;
  // A status is present only on the user's own messages, so the detail is requested for those
  // alone; for others the overlay opens without a load.
  const bool own = message->status.has_value();
  state.overlay = Overlay{Overlay::MessageInfo{key, {}}};
  if (own) out.emplace_back(effect::LoadMessageDetail{state.open->id, key});
}

void stop(AppState& state, Effects& out) {
  // With nothing playing no effect is sent, so a repeated stop does nothing.
  if (!state.now_playing) return;
  state.now_playing.reset();
  out.emplace_back(effect::StopPlayback{});
}

void view(AppState& state, const MessageKey& key, std::uint64_t index) {
  const core::MessageRecord* message = loaded_message(state, key);
  // The index comes with the action, so it is checked against the attachments the message has now.
  // Past this, the viewer opens only for an inline image that already has a local path.
  if (!message || index >= message->attachments.size()) return;
  const core::AttachmentRecord& attachment = message->attachments[index];
  if (!attachment_local_path(attachment) || !core::content_type_is_inline_image(attachment.content_type)) return;
  state.overlay = Overlay{Overlay::AttachmentViewer{index, key}};
}

// The failed send of a message not deleted, made again under its own time.
void send_again(AppState& state, const core::MessageRecord& message, const Now& now, Effects& out) {
  // The message lies inside the state that backend_event_apply below may change, so the key and
  // everything the request needs are copied out before that call.
  const MessageKey key = message_key(message);
  request::SendMessage send;
  send.conversation = state.open->id;
  send.sent_at = message.sent_at;
  send.again = true;
  send.body = message.body.value_or("");
  send.mentions = message.mentions;
  for (const core::AttachmentRecord& a : message.attachments) {
    const std::string* path = attachment_local_path(a);
    if (!path) continue;
    send.attachments.push_back(
        StagedAttachment{*path, a.content_type, a.file_name, a.size.value_or(0), a.width, a.height});
  }
  if (message.quote) {
    send.quote = request::SendMessage::Quote{message.quote->preview.value_or(""),
                                             MessageKey{message.quote->sent_at, message.quote->author}};
  }
  // A receipt made up here, not received: it takes the message to Sending through the same path as
  // the backend's own events, before the request is queued.
  core::BackendEvent receipt{
      core::BackendEvent::Receipt{std::nullopt, key, std::nullopt, core::MessageStatus::Sending}};
  backend_event_apply(state, std::move(receipt), now, out);
  out.emplace_back(BackendRequest{std::move(send)});
}

// A failed send is made again under the message's own time, then its stopped change, which follows
// it (own_change_retry).
void retry(AppState& state, const MessageKey& key, const Now& now, Effects& out) {
  const core::MessageRecord* found = loaded_message(state, key);
  if (!found) return;
  // Both flags are read before send_again, which applies an event to the state; after it the
  // status need no longer be Failed and the pointer is not used again.
  const bool failed = found->status == core::MessageStatus::Failed;
  const bool deleted = found->deleted;
  if (failed && !deleted) send_again(state, *found, now, out);
  // The stopped change is retried first, whatever the message's status. The notice below is
  // reached only when no change was retried and the message is both failed and deleted; a failed
  // one not deleted was already sent again above.
  if (own_change_retry(state, key, now, out) || !failed || !deleted) return;
  // Sending it again would send an empty message in its place.
  footer_confirm(state, "This message was deleted; nothing was sent again", now);
}

// A message that never went out leaves this device as one deleted here on another would: the store
// makes it due at once, and the expiry pass takes it off the screen with its files.
void delete_here(AppState& state, const MessageKey& key, const Now& now, Effects& out) {
  const core::MessageRecord* message = loaded_message(state, key);
  // Limited to failed sends: a message in any other state is left alone without a notice.
  if (!message || message->status != core::MessageStatus::Failed) return;
  backend_event_apply(state, core::BackendEvent{core::BackendEvent::LocalDelete{{key}}}, now, out);
  footer_confirm(state, "Deleted here", now);
}

}  // namespace

// Searches only the open conversation and gives null when none is open. The pointer leads into
// state.open->messages, so it must not be kept across a call that may change them.
const core::MessageRecord* loaded_message(const AppState& state, const MessageKey& key) {
  if (!state.open) return nullptr;
  return loaded_message_find(state.open->messages, key);
}

void message_action_run(AppState& state, const MessageKey& key, const MessageAction& action, const Now& now,
                        Effects& out) {
  using A = MessageAction;
  // One handler per action and no default: a new action does not compile until it is carried out
  // here.
  std::visit(platform::base::overloaded{
                 [&](const A::Reply&) { reply(state, key); },
                 [&](const A::React&) { react(state, key); },
                 [&](const A::CopyText&) { copy_text(state, key, now, out); },
                 [&](const A::Forward&) { forward_begin(state, key, now, out); },
                 [&](const A::Info&) { info(state, key, out); },
                 [&](const A::Edit&) { message_edit_begin(state, key, now, out); },
                 [&](const A::Delete&) { message_delete_confirm(state, key, now); },
                 [&](const A::OpenLink& a) { link_open(state, a.link, now, out); },
                 [&](const A::Play& a) { voice_note_toggle(state, key, a.index, now, out); },
                 [&](const A::Stop&) { stop(state, out); },
                 [&](const A::Transcribe& a) { voice_note_transcribe_request(state, key, a.index, true, now, out); },
                 [&](const A::Download& a) { attachment_download_request(state, key, a.index, true, now, out); },
                 [&](const A::View& a) { view(state, key, a.index); },
                 [&](const A::Open& a) { attachment_open(state, key, a.index, now, out); },
                 [&](const A::Save& a) { attachment_save(state, key, a.index, now, out); },
                 [&](const A::CopyPath& a) { attachment_path_copy(state, key, a.index, now, out); },
                 [&](const A::Retry&) { retry(state, key, now, out); },
                 [&](const A::DeleteHere&) { delete_here(state, key, now, out); },
             },
             action.kind);
}

// Deletes nothing itself, only opens the confirmation. Ownership is tested before the capability,
// so someone else's message gets the ownership notice even where the backend cannot delete.
void message_delete_confirm(AppState& state, const MessageKey& key, const Now& now) {
  const core::MessageRecord* message = find_live(state, key);
  if (!message) return;
  if (!message->status) return footer_confirm(state, "Only your own messages can be deleted for everyone", now);
  if (!state.capabilities.contains(core::BackendCapability::DeleteForEveryone)) {
    return footer_confirm(state, "Deleting messages is not supported by this backend", now);
  }
  state.overlay = Overlay{Overlay::DeleteConfirmation{key}};
}

void message_edit_begin(AppState& state, const MessageKey& key, const Now& now, Effects& out) {
  if (!state.capabilities.contains(core::BackendCapability::Edit) || !state.open) return;
  const core::MessageRecord* found = find_live(state, key);
  if (!found || !found->status) return;
  // Taken up whole or not at all: an edit saved from a text cut short would cut the message.
  InputLine edited;
  // The text goes into a separate line first, so when it does not fit, the composer and its draft
  // are still untouched.
  if (!input_insert_text(edited, message_body_text(state, *found))) {
    return footer_passing_notice(state, "This message is too long to edit here (the input holds at most 64 KiB)", now);
  }
  std::vector<InputMention> mentions;
  for (const core::MentionRecord& m : found->mentions) {
    mentions.push_back({m.service_id, recipient_display_name(state, m.service_id)});
  }
  // Copied because draft_stash is handed the whole state, and found points into it.
  const std::uint64_t sent_at = found->sent_at;
  // Has to come before the composer is overwritten: the lines below replace the input and its
  // mentions and drop the reply and the staged attachment.
  for (Effect& e : draft_stash(state)) out.push_back(std::move(e));
  OpenConversation& open = *state.open;
  open.compose_mode.editing = sent_at;
  open.reply_to.reset();
  open.staged_attachment.reset();
  open.input = std::move(edited);
  open.input_mentions = std::move(mentions);
  composer_marks_clear(open);
  completions_dismiss_at_cursor(open);
  state.focus = Pane::Input;
}

// Goes to the first unseen message: selects it when loaded, otherwise requests the messages around
// it and leaves selection and focus as they are for now.
void unread_jump(AppState& state, const Now& now, Effects& out) {
  if (!state.open) return;
  if (!state.open->first_unseen) {
    footer_confirm(state, "No unread marker in this conversation", now);
    return;
  }
  const MessageKey key = *state.open->first_unseen;
  if (loaded_message(state, key)) {
    select_message(state, key);
    return;
  }
  out.emplace_back(effect::LoadMessagesAround{state.open->id, key});
}

// Within the open conversation this selects or loads around the message; for another one it opens
// that conversation first and always loads around the key.
void message_jump(AppState& state, const ConversationId& conversation, const MessageKey& key, const Now& now,
                  Effects& out) {
  if (state.open && state.open->id == conversation) {
    if (loaded_message(state, key)) {
      select_message(state, key);
    } else {
      out.emplace_back(effect::LoadMessagesAround{conversation, key});
    }
    return;
  }
  // Collected apart from out so that the effects of opening can be filtered before they are passed
  // on.
  Effects opened;
  conversation_go(state, conversation, now, opened);
  for (Effect& e : opened) {
    // The plain load of this conversation is dropped because the load around the key takes its
    // place; otherwise two loads for the same conversation would be queued. The other effects keep
    // their order, and the load around the key follows them.
    if (const auto* load = std::get_if<effect::LoadMessages>(&e); load && load->conversation == conversation) continue;
    out.push_back(std::move(e));
  }
  out.emplace_back(effect::LoadMessagesAround{conversation, key});
}

}  // namespace ovla::app
