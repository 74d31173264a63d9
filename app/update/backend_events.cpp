#include "app/update/backend_events.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "app/palette/lookup.hpp"
#include "app/state/conversation_open.hpp"
#include "app/state/lookups.hpp"
#include "app/update/downloads.hpp"
#include "app/update/expiry.hpp"
#include "app/update/list_order.hpp"
#include "app/update/notifications.hpp"
#include "app/update/palette.hpp"
#include "app/update/step.hpp"
#include "app/update/store_results.hpp"
#include "core/model/backend_failure.hpp"
#include "platform/base/overloaded.hpp"

namespace ovla::app {
namespace {

using core::BackendEvent;
using core::MessageStatus;

// Status order: sending, sent, delivered, read, failed.
bool receipt_moves(MessageStatus current, MessageStatus incoming) {
  if (current == MessageStatus::Sending || current == MessageStatus::Failed) return true;
  const bool progress =
      incoming == MessageStatus::Sent || incoming == MessageStatus::Delivered || incoming == MessageStatus::Read;
  return progress && static_cast<int>(incoming) > static_cast<int>(current);
}

// The ordering of receipt-list entries: time ascending, then the recipient's service-id text.
bool receipt_entry_less(const core::ReceiptRecord& a, const core::ReceiptRecord& b) {
  if (a.updated_at != b.updated_at) return a.updated_at < b.updated_at;
  return core::service_id_display(a.recipient) < core::service_id_display(b.recipient);
}

// Notes a message the list counted as it came. The oldest noted go first past the bound: the
// history has most likely written them, and one it hasn't leaves its count once its removal is.
void unread_arrived_note(AppState& state, const core::MessageRecord& message) {
  state.unread_arrived.insert_or_assign(message_key(message), message.conversation);
  while (state.unread_arrived.size() > unread_arrived_most) state.unread_arrived.erase(state.unread_arrived.begin());
}

// A read sync reads, in each conversation where it names a message, up to the newest it names
// there (as the history reads it): the noted messages it reaches count no more as the list counted
// them, the history saying how far it read. A named message whose conversation the app can't place
// (neither noted nor loaded) may be in any: what was sent up to it goes in every conversation.
void unread_arrived_synced(AppState& state, const std::vector<MessageKey>& read) {
  std::map<ConversationId, std::uint64_t> reached;
  std::optional<std::uint64_t> unplaced;
  for (const MessageKey& key : read) {
    std::optional<ConversationId> place;
    if (const auto noted = state.unread_arrived.find(key); noted != state.unread_arrived.end()) {
      place = noted->second;
    } else if (state.open && loaded_message_find(state.open->messages, key)) {
      place = state.open->id;
    }
    if (!place) {
      unplaced = std::max(unplaced.value_or(0), key.sent_at);
      continue;
    }
    std::uint64_t& at = reached[*place];
    at = std::max(at, key.sent_at);
  }
  std::erase_if(state.unread_arrived, [&](const auto& noted) {
    const auto& [key, conversation] = noted;
    const auto at = reached.find(conversation);
    return (unplaced && key.sent_at <= *unplaced) || (at != reached.end() && key.sent_at <= at->second);
  });
}

void message_apply(AppState& state, const core::MessageRecord& message, const Now& now, Effects& out) {
  if (auto it = state.typing.find(message.conversation); it != state.typing.end()) {
    std::erase_if(it->second, [&](const Typist& t) { return t.person == message.sender; });
  }
  const bool viewed = state.open && state.open->id == message.conversation;
  // A timer change is a notice: never unread, never a notification.
  const bool notice = message.timer_change.has_value();
  const bool quiet =
      (viewed && open_conversation_seen(state)) || message.deleted || message.status.has_value() || notice;

  const std::size_t found = conversation_row_index(state, message.conversation);
  ConversationRow& row = found < state.conversations.size() ? state.conversations[found]
                                                            : conversation_row_ensure(state, message.conversation);
  if (!row.last_activity || *row.last_activity < message.sent_at) row.last_activity = message.sent_at;
  if (!quiet && row.unread_count < UINT32_MAX) {
    row.unread_count += 1;
    unread_arrived_note(state, message);
  }
  if (row.state.hidden && !message.deleted) {
    row.state.hidden = false;
    out.emplace_back(effect::SaveConversationState{row.id, row.state});
  }
  if (!quiet) message_notify(state, message, row, now, out);
  conversation_row_reposition(state, static_cast<std::size_t>(&row - state.conversations.data()));

  if (!viewed) return;
  open_view_apply(state, message.conversation, BackendEvent{BackendEvent::Message{message}});
  OpenConversation& open = *state.open;
  if (open.scroll_anchor && open.new_below < UINT32_MAX) open.new_below += 1;
  if (!message.status && !message.deleted && !notice) {
    const MessageKey key = message_key(message);
    if (std::find(open.pending_receipts.begin(), open.pending_receipts.end(), key) == open.pending_receipts.end()) {
      open.pending_receipts.push_back(key);
    }
    if (!open_conversation_seen(state) && !open.first_unseen) open.first_unseen = key;
  }
  read_receipts_flush(state, now, out);
  auto_download_plan(state, out);
  auto_transcribe_plan(state, now, out);
}

void receipt_apply(AppState& state, const BackendEvent& event) {
  const auto& receipt = std::get<BackendEvent::Receipt>(event.kind);
  open_view_apply(state, std::nullopt, event);
  if (!state.overlay) return;
  auto* info = std::get_if<Overlay::MessageInfo>(&state.overlay->kind);
  if (!info || info->message != receipt.message) return;
  receipt_entries_apply(info->receipts, receipt);
}

// "Signal: …" as a standing notice (gone at the next key); a network failure's goes as well once the
// backend is connected again. One about a message that couldn't be read names its sender and only
// tells (nothing can be done about it here): it goes after a while too.
void backend_error_apply(AppState& state, const BackendEvent::Error& error, const Now& now) {
  std::string text = "Signal: ";
  if (error.from) {
    text += "couldn't read a message from " + recipient_display_name(state, *error.from) + ": ";
    text += failure_words(error.error);
    footer_passing_notice(state, std::move(text), now);
  } else {
    text += error.error.text();
    footer_notice(state, std::move(text));
  }
  state.footer.until_connected = std::holds_alternative<core::BackendFailure::Network>(error.error.kind);
}

// The account's own edit or deletion: once the service took it, a notice of its failure goes; one
// stopped for good says so until it goes out or the user acts.
void change_state_apply(AppState& state, const BackendEvent::ChangeState& change) {
  if (change.state == core::ChangeSending::Sending) {
    state.changes_going_out.insert(change.target);
  } else {
    state.changes_going_out.erase(change.target);
  }
  if (!change.state) return footer_change_taken(state, change.target);
  if (*change.state != core::ChangeSending::Failed) return;
  std::string text = change.deletion ? "Couldn't delete message" : "Couldn't edit message";
  if (change.failure) text += ": " + *change.failure;
  footer_error_notice(state, std::move(text));
  state.footer.unsent = change.target;
  state.footer.change_unsent = true;
}

// The account's reaction that nobody got leaves the screen and the history, as one whose request
// failed does (reaction_result_apply): a reaction set goes, one taken back comes back. The backend
// tells it only when no later reaction of the account's to the message stands for it, so the
// screen still shows this one.
void reaction_refused_apply(AppState& state, const BackendEvent::ReactionRefused& refused, const Now& now,
                            Effects& out) {
  footer_error_notice(state, "Reaction not sent: " + refused.failure);
  const std::optional<std::string> restored = refused.removal ? std::optional(refused.emoji) : std::nullopt;
  backend_event_apply(
      state, BackendEvent{BackendEvent::Reaction{refused.conversation, state.own_id, refused.target, restored}}, now,
      out);
}

void typing_apply(AppState& state, const BackendEvent::Typing& typing, const Now& now) {
  std::vector<Typist>& list = state.typing[typing.conversation];
  std::erase_if(list, [&](const Typist& t) { return t.person == typing.sender; });
  if (typing.action == core::TypingAction::Started) list.push_back(Typist{now.steady, typing.sender});
  if (list.empty()) state.typing.erase(typing.conversation);
}

// A read sync reads the open conversation up to the newest message it names there: those loaded,
// and those noted as they came (unread_arrived); the store says where the others are (FindReadReach),
// should one be newer.
void read_elsewhere_apply(AppState& state, const BackendEvent::ReadElsewhere& read, const Now& now, Effects& out) {
  const std::uint64_t at = read.at.value_or(now.wall_ms());
  std::optional<effect::FindReadReach> ask;
  if (state.open) {
    OpenConversation& open = *state.open;
    std::optional<MessageKey> greatest;
    std::vector<MessageKey> unplaced;
    for (const MessageKey& key : read.messages) {
      const auto noted = state.unread_arrived.find(key);
      if (loaded_message_find(open.messages, key) ||
          (noted != state.unread_arrived.end() && noted->second == open.id)) {
        if (!greatest || *greatest < key) greatest = key;
      } else if (noted == state.unread_arrived.end()) {
        unplaced.push_back(key);
      }
    }
    if (greatest) open_read_upto(open, *greatest, at);
    std::erase_if(unplaced, [&](const MessageKey& key) { return greatest && !(*greatest < key); });
    if (!unplaced.empty()) ask = effect::FindReadReach{open.id, std::move(unplaced), at};
  }
  // How far it reads in each conversation is the store's to say (ReadMarked).
  unread_arrived_synced(state, read.messages);
  // A read with its time is a sync the backend keeps; one without is applied when it comes.
  out.emplace_back(effect::MarkMessagesRead{read.messages, at, read.at.has_value(), ++state.syncs_read});
  if (ask) out.emplace_back(std::move(*ask));
}

void contact_apply(AppState& state, const core::ContactRecord& contact) {
  state.recipients[contact.service_id] = RecipientRecord{contact.contact_name, contact.profile_name, contact.phone};
  const ConversationId id = ConversationId::direct(contact.service_id);
  const bool existed = conversation_by_id(state.conversations, id) != nullptr;
  ConversationRow& row = conversation_row_ensure(state, id);
  row.name = contact_row_name(contact.contact_name, contact.profile_name);
  row.phone = contact.phone;
  if (contact.expire_timer) row.expire_timer = *contact.expire_timer;
  if (!existed) conversation_row_reposition(state, static_cast<std::size_t>(&row - state.conversations.data()));
  shared_names_refresh(state);
}

void group_apply(AppState& state, const core::GroupRecord& group) {
  state.groups[group.id] = GroupInfo{group.title, group.members};
  const ConversationId id = ConversationId::group(group.id);
  const bool existed = conversation_by_id(state.conversations, id) != nullptr;
  ConversationRow& row = conversation_row_ensure(state, id);
  row.name = group.title;
  if (group.expire_timer) row.expire_timer = *group.expire_timer;
  if (!existed) conversation_row_reposition(state, static_cast<std::size_t>(&row - state.conversations.data()));
}

}  // namespace

// The palette's chats, forwarding targets and people are built from the conversations: one open
// while the backend changes them is rebuilt, its selection kept.
void palette_follow_conversations(AppState& state, const Now& now) {
  if (!state.palette) return;
  using Kind = PaletteSection::Kind;
  switch (palette_current_section(*state.palette).kind) {
    case Kind::Chats:
    case Kind::ForwardTo:
    case Kind::Nicknames: break;
    default: return;
  }
  std::optional<PalettePayload> keep;
  if (const PaletteEntry* selected = palette_selected_entry(*state.palette)) keep = selected->payload;
  palette_rebuild(state, keep, now);
}

bool open_conversation_seen(const AppState& state) {
  return state.open && state.terminal_focused && !state.open->first_page_pending && !state.open->scroll_anchor;
}

bool reading_starts_timer(const core::MessageRecord& message, const ConversationId& conversation,
                          const std::optional<MessageKey>& upto) {
  return message.conversation == conversation && !message.status && !message.timer_change &&
         !message.expire_started_at && message.expire_timer.value_or(0) > 0 && !(upto && *upto < message_key(message));
}

void open_read_upto(OpenConversation& open, const MessageKey& upto, std::uint64_t at) {
  std::erase_if(open.pending_receipts, [&](const MessageKey& k) { return !(upto < k); });
  if (open.first_unseen && !(upto < *open.first_unseen)) open.first_unseen.reset();
  reading_timers_start(open.messages, open.id, at, upto);
}

void reading_timers_start(std::vector<core::MessageRecord>& messages, const ConversationId& conversation,
                          std::uint64_t at, const std::optional<MessageKey>& upto) {
  for (core::MessageRecord& message : messages) {
    if (reading_starts_timer(message, conversation, upto)) message.expire_started_at = at;
  }
}

core::MessageRecord* loaded_message_find(std::vector<core::MessageRecord>& messages, const MessageKey& key) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (message_key(*it) == key) return &*it;
  }
  return nullptr;
}

const core::MessageRecord* loaded_message_find(const std::vector<core::MessageRecord>& messages,
                                               const MessageKey& key) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (message_key(*it) == key) return &*it;
  }
  return nullptr;
}

core::MessageRecord message_clone(const core::MessageRecord& message) { return message; }

void open_view_apply(AppState& state, const std::optional<ConversationId>& conversation, const BackendEvent& event) {
  if (!state.open) return;
  if (conversation && *conversation != state.open->id) return;
  if (state.open->first_page_pending) {
    state.open->deferred_events.push_back(event);
    return;
  }
  loaded_messages_apply(state.open->messages, event);
}

void receipt_entries_apply(std::vector<core::ReceiptRecord>& receipts, const BackendEvent::Receipt& receipt) {
  if (receipt.status != MessageStatus::Delivered && receipt.status != MessageStatus::Read) return;
  if (!receipt.recipient || !receipt.at) return;
  auto entry = std::find_if(receipts.begin(), receipts.end(),
                            [&](const core::ReceiptRecord& r) { return r.recipient == *receipt.recipient; });
  if (entry != receipts.end()) {
    if (receipt.status == MessageStatus::Delivered && entry->status == MessageStatus::Read) return;
    if (static_cast<int>(receipt.status) > static_cast<int>(entry->status)) entry->status = receipt.status;
    entry->updated_at = *receipt.at;
  } else {
    receipts.push_back(core::ReceiptRecord{*receipt.recipient, receipt.status, *receipt.at});
  }
  if (receipts.size() >= 2) std::stable_sort(receipts.begin(), receipts.end(), receipt_entry_less);
}

void loaded_messages_apply(std::vector<core::MessageRecord>& messages, const BackendEvent& event) {
  using E = BackendEvent;
  // One handler per event kind and no default: a new kind does not compile until someone decides
  // what it does to the loaded messages.
  std::visit(
      platform::base::overloaded{
          [&](const E::Message& e) {
            const MessageKey key = message_key(e.message);
            auto it =
                std::lower_bound(messages.begin(), messages.end(), key,
                                 [](const core::MessageRecord& m, const MessageKey& k) { return message_key(m) < k; });
            if (it != messages.end() && message_key(*it) == key) return;
            messages.insert(it, message_clone(e.message));
          },
          [&](const E::Receipt& e) {
            core::MessageRecord* target = loaded_message_find(messages, e.message);
            if (!target || !target->status) return;
            if (receipt_moves(*target->status, e.status)) target->status = e.status;
            // Gone out: its timer starts, as the store starts it.
            if (e.at && core::status_went_out(e.status) && target->expire_timer.value_or(0) > 0 &&
                !target->expire_started_at && !target->timer_change)
              target->expire_started_at = e.at;
          },
          [&](const E::Reaction& e) {
            core::MessageRecord* target = loaded_message_find(messages, e.target);
            if (!target || target->deleted || target->conversation != e.conversation) return;
            std::erase_if(target->reactions, [&](const core::ReactionRecord& r) { return r.sender == e.sender; });
            if (e.emoji) target->reactions.push_back(core::ReactionRecord{*e.emoji, e.sender});
          },
          [&](const E::Edit& e) {
            core::MessageRecord* target = loaded_message_find(messages, e.target);
            if (!target || target->deleted || target->conversation != e.conversation) return;
            if (target->edited_at && *target->edited_at >= e.edited_at) return;
            target->body = e.body;
            target->mentions = e.mentions;
            target->edited_at = e.edited_at;
          },
          [&](const E::RemoteDelete& e) {
            core::MessageRecord* target = loaded_message_find(messages, e.target);
            const bool here = target && target->conversation == e.conversation;
            // The replies quoting it keep no copy of its text, as the history store's don't: those of
            // its conversation also when it isn't loaded (quoted from beyond the page).
            for (core::MessageRecord& m : messages) {
              if (m.quote && MessageKey{m.quote->sent_at, m.quote->author} == e.target &&
                  (here || m.conversation == e.conversation))
                m.quote->preview.reset();
            }
            if (!here) return;
            target->deleted = true;
            target->body.reset();
            if (target->quote) target->quote->preview.reset();
            target->reactions.clear();
            target->attachments.clear();
          },
          [&](const E::ChangeState& e) {
            core::MessageRecord* target = loaded_message_find(messages, e.target);
            if (!target || !target->status || target->conversation != e.conversation) return;
            target->change_sending = e.state;
          },
          // These change no loaded message: read markers move the conversation's receipts and
          // unseen mark (read_elsewhere_apply), the rest concern no message at all.
          [](const E::ReadElsewhere&) {},
          [](const E::Connection&) {},
          [](const E::Typing&) {},
          [](const E::Contact&) {},
          [](const E::Group&) {},
          [](const E::Error&) {},
          // Taken back as a Reaction event of its own (reaction_refused_apply).
          [](const E::ReactionRefused&) {},
          // Messages deleted for the account alone leave at once, as the expiry pass their write makes
          // due takes them out of the store; the replies quoting them keep no copy of their text.
          [&](const E::LocalDelete& e) {
            const std::set<MessageKey> gone(e.messages.begin(), e.messages.end());
            std::erase_if(messages, [&](const core::MessageRecord& m) { return gone.contains(message_key(m)); });
            for (core::MessageRecord& m : messages) {
              if (m.quote && gone.contains(MessageKey{m.quote->sent_at, m.quote->author})) m.quote->preview.reset();
            }
          },
      },
      event.kind);
}

void backend_event_apply(AppState& state, BackendEvent event, const Now& now, Effects& out) {
  using E = BackendEvent;
  // What an event calls for beyond the state its handler changed.
  struct Applied {
    bool store = true;                     // the history store keeps it
    bool conversations_changed = false;    // the conversation rows (names, unread counts, new rows) may have changed
    bool removes_files = false;            // the store lists files for removal as it writes it
    std::vector<MessageKey> leaving = {};  // the messages it takes out of the history
    std::optional<ConversationId> leaving_in = std::nullopt;  // where, when it names a conversation
  };
  Effects collected;
  // One handler per event kind and no default: a new kind does not compile until someone decides
  // what the app does with it.
  const Applied applied = std::visit(
      platform::base::overloaded{
          [&](const E::Connection& e) {
            state.connection = e.state;
            if (e.state == core::ConnectionState::Connected) footer_connected(state);
            return Applied{.store = false};
          },
          [&](const E::Message& e) {
            message_apply(state, e.message, now, collected);
            return Applied{.conversations_changed = true};
          },
          [&](const E::Receipt& e) {
            if (e.status != MessageStatus::Sending && e.status != MessageStatus::Failed)
              footer_message_sent(state, e.message);
            receipt_apply(state, event);
            return Applied{};
          },
          [&](const E::Reaction& e) {
            open_view_apply(state, e.conversation, event);
            return Applied{};
          },
          [&](const E::Edit& e) {
            open_view_apply(state, e.conversation, event);
            return Applied{};
          },
          [&](const E::RemoteDelete& e) {
            open_view_apply(state, e.conversation, event);
            messages_left_forget(state, {e.target}, e.conversation, now, collected);
            return Applied{.removes_files = true, .leaving = {e.target}, .leaving_in = e.conversation};
          },
          [&](const E::Typing& e) {
            typing_apply(state, e, now);
            return Applied{.store = false};
          },
          [&](const E::ReadElsewhere& e) {
            read_elsewhere_apply(state, e, now, collected);
            return Applied{.store = false, .conversations_changed = true};
          },
          [&](const E::Contact& e) {
            contact_apply(state, e.contact);
            return Applied{.conversations_changed = true};
          },
          [&](const E::Group& e) {
            group_apply(state, e.group);
            return Applied{.conversations_changed = true};
          },
          [&](const E::Error& e) {
            backend_error_apply(state, e, now);
            return Applied{.store = false};
          },
          // They leave the screen now; the store makes them due at
          // once, and the expiry pass removes them, their files with
          // them.
          [&](const E::LocalDelete& e) {
            messages_leave_screen(state, std::set<MessageKey>(e.messages.begin(), e.messages.end()), now, collected);
            return Applied{.leaving = e.messages};
          },
          [&](const E::ChangeState& e) {
            change_state_apply(state, e);
            open_view_apply(state, e.conversation, event);
            return Applied{};
          },
          [&](const E::ReactionRefused& e) {
            reaction_refused_apply(state, e, now, out);
            return Applied{.store = false};
          },
      },
      event.kind);
  if (applied.conversations_changed) palette_follow_conversations(state, now);
  // Asked before the write is queued, so that the answer counts them as the history did before it.
  unread_leaving_find(state, applied.leaving, applied.leaving_in, out);
  if (applied.store) out.emplace_back(effect::StoreBackendEvent{std::move(event)});
  // Read once the deletion is written: its message's downloaded files are then listed.
  if (applied.removes_files) out.emplace_back(effect::ListFilesToRemove{});
  effects_append(out, std::move(collected));
}

}  // namespace ovla::app
