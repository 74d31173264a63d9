/*
 * Copies a loaded message into another conversation, and holds the switch between conversations
 * that this needs. forward_begin checks that there is something to copy and opens the palette's
 * target list with the message's key. message_forward looks the message up again by that key,
 * since it may have left or been deleted in between, opens the target, and hands a new record and
 * a send request to outgoing_message_send. Both carry the same new time stamp, taken past
 * state.last_local_ts.
 */
#include "app/update/forwarding.hpp"

#include <algorithm>
#include <limits>

#include "app/state/conversation_open.hpp"
#include "app/state/lookups.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "app/update/attachments.hpp"
#include "app/update/effects.hpp"
#include "app/update/message_actions.hpp"
#include "app/update/palette.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/downloads.hpp"
#include "app/update/key_dispatch.hpp"
#include "app/update/list_order.hpp"
#include "app/update/sending.hpp"
#include "app/update/step.hpp"
#include "core/files/file_names.hpp"

namespace ovla::app {

void forward_begin(AppState& state, const MessageKey& key, const Now& now, Effects&) {
  const core::MessageRecord* message = loaded_message(state, key);
  if (!message || message->deleted) return;
  const std::optional<std::string> text = message_text(state, *message);
  const bool has_text = text && !platform::text::trim_white_space(*text).empty();
  const bool has_file =
      std::any_of(message->attachments.begin(), message->attachments.end(),
                  [](const core::AttachmentRecord& a) { return attachment_local_path(a) != nullptr; });
  if (!has_text && !has_file) {
    footer_confirm(state, "Press d to download the attachment before forwarding", now);
    return;
  }
  PaletteSection section = PaletteSection::of(PaletteSection::Kind::ForwardTo);
  section.message = key;
  palette_open_at(state, section, now);
}

void message_forward(AppState& state, const MessageKey& key, const ConversationId& target, const Now& now,
                     Effects& out) {
  const core::MessageRecord* found = loaded_message(state, key);
  if (!found || found->deleted) return;
  const std::optional<std::string> text = message_text(state, *found);
  // Text and attachments are copied before conversation_go: opening another conversation can
  // replace the loaded messages `found` points into, so it isn't read after that call. Attachments
  // without a local file are left out: of three with two downloaded, two go.
  std::vector<core::AttachmentRecord> taken;
  for (const core::AttachmentRecord& a : found->attachments) {
    if (attachment_local_path(a)) taken.push_back(a);
  }
  if ((!text || text->empty()) && taken.empty()) return;

  conversation_go(state, target, now, out);
  if (state.open && state.open->id == target) {
    state.open->scroll_anchor.reset();
    state.open->new_below = 0;
  }

  std::uint64_t sent_at = now.unix_ms > 0 ? static_cast<std::uint64_t>(now.unix_ms) : 0;
  // The time stamp is half of the new message's key, so it has to differ from the last one given
  // out. With last_local_ts at 1005 and the clock at 1000 the message gets 1006; at the type's
  // maximum it stays there instead of wrapping to 0.
  if (state.last_local_ts >= sent_at) {
    sent_at = state.last_local_ts == std::numeric_limits<std::uint64_t>::max() ? state.last_local_ts
                                                                               : state.last_local_ts + 1;
  }
  state.last_local_ts = sent_at;
  const MessageKey new_key{sent_at, state.own_id};

  std::vector<StagedAttachment> outgoing;
  std::vector<core::AttachmentRecord> copies;
  for (std::size_t i = 0; i < taken.size(); ++i) {
    const core::AttachmentRecord& a = taken[i];
    // Voice notes and pictures are copied under the names received ones get: their type's extension.
    const std::optional<std::string> name = core::received_file_name(a);
    outgoing.push_back(
        StagedAttachment{*attachment_local_path(a), a.content_type, name, a.size.value_or(0), a.width, a.height});
    // The request above reads the original's local file, while the record names a path of its own,
    // made from the new key and the position `i` among the attachments taken. The backend id and
    // transcript belong to the original, so the copy starts without them.
    core::AttachmentRecord copy = a;
    copy.backend_id.clear();
    copy.transcript.reset();
    copy.transcript_source.reset();
    copy.status = core::AttachmentStatus::downloaded(attachment_path(state, new_key, i, name, a.content_type));
    copies.push_back(std::move(copy));
  }

  footer_confirm(state, "Forwarded to " + conversation_display_name(state, target), now);

  core::MessageRecord record;
  record.conversation = target;
  record.sender = state.own_id;
  record.sent_at = sent_at;
  if (text && !text->empty()) record.body = *text;
  record.attachments = std::move(copies);
  record.status = core::MessageStatus::Sending;
  // The timer comes from the target's row, not from the original message; a target without a row
  // starts none here.
  if (const ConversationRow* row = conversation_by_id(state.conversations, target)) {
    outgoing_timer_start(record, row->expire_timer);
  }

  request::SendMessage send;
  send.conversation = target;
  send.sent_at = sent_at;
  send.body = text.value_or("");
  send.attachments = std::move(outgoing);
  outgoing_message_send(state, std::move(record), std::move(send), now, out);
}

void conversation_go(AppState& state, const ConversationId& conversation, const Now& now, Effects& out) {
  if (const ConversationRow* row = conversation_by_id(state.conversations, conversation)) {
    const bool archive =
        row->state.archived || row->state.hidden || (state.allowlist_mode && !row->state.pinned && !row->state.allowed);
    state.list_view = archive ? ListView::Archive : ListView::Chats;
  }
  // Focus and reveal are set before the early return, so choosing the conversation that is already
  // open still moves to its input.
  state.focus = Pane::Input;
  state.list_reveal = true;
  if (state.open && state.open->id == conversation) return;
  for (Effect& e : conversation_open(state, conversation, now)) out.push_back(std::move(e));
}

}  // namespace ovla::app
