#include "app/update/store_results.hpp"

#include <algorithm>

#include "app/state/conversation_open.hpp"
#include "app/state/lookups.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/downloads.hpp"
#include "app/update/expiry.hpp"
#include "app/update/step.hpp"

namespace ovla::app {
namespace {

constexpr std::size_t page_size = 200;

void deferred_replay(OpenConversation& open) {
  std::vector<core::BackendEvent> deferred = std::move(open.deferred_events);
  open.deferred_events.clear();
  for (const core::BackendEvent& event : deferred) loaded_messages_apply(open.messages, event);
}

void unread_mark(OpenConversation& open) {
  const std::vector<MessageKey> keys = newest_unread_keys(open.messages, open.unread_at_open);
  if (keys.empty()) return;
  open.first_unseen = keys.front();
  for (const MessageKey& key : keys) {
    if (std::find(open.pending_receipts.begin(), open.pending_receipts.end(), key) == open.pending_receipts.end()) {
      open.pending_receipts.push_back(key);
    }
  }
}

void page_effects(AppState& state, const Now& now, Effects& out) {
  read_receipts_flush(state, now, out);
  auto_download_plan(state, out);
  auto_transcribe_plan(state, now, out);
}

}  // namespace

std::vector<MessageKey> newest_unread_keys(const std::vector<core::MessageRecord>& messages, std::uint32_t n) {
  std::vector<MessageKey> keys;
  if (n == 0) return keys;
  for (auto it = messages.rbegin(); it != messages.rend() && keys.size() < n; ++it) {
    if (!it->status && !it->deleted) keys.push_back(message_key(*it));
  }
  std::reverse(keys.begin(), keys.end());
  return keys;
}

void older_page_merge(std::vector<core::MessageRecord>& loaded, std::vector<core::MessageRecord> page) {
  if (page.empty()) return;
  if (loaded.empty()) {
    loaded = std::move(page);
    return;
  }
  const MessageKey oldest = message_key(loaded.front());
  std::vector<core::MessageRecord> merged;
  merged.reserve(page.size() + loaded.size());
  for (core::MessageRecord& message : page) {
    if (message_key(message) < oldest) merged.push_back(std::move(message));
  }
  for (core::MessageRecord& message : loaded) merged.push_back(std::move(message));
  loaded = std::move(merged);
}

void messages_loaded_apply(AppState& state, const event::MessagesLoaded& event, const Now& now, Effects& out) {
  if (!state.open || state.open->id != event.conversation || !state.open->first_page_pending) return;
  OpenConversation& open = *state.open;
  open.has_older = event.messages.size() >= page_size;
  open.messages = event.messages;
  messages_left_keep_out(state, open.messages, now);
  deferred_replay(open);
  open.first_page_pending = false;
  unread_mark(open);
  page_effects(state, now, out);
}

void older_messages_loaded_apply(AppState& state, const event::OlderMessagesLoaded& event, const Now& now,
                                 Effects& out) {
  if (!state.open || state.open->id != event.conversation || !state.open->older_page_pending) return;
  OpenConversation& open = *state.open;
  open.older_page_pending = false;
  open.has_older = event.messages.size() >= page_size;
  std::vector<core::MessageRecord> page = event.messages;
  messages_left_keep_out(state, page, now);
  older_page_merge(open.messages, std::move(page));
  auto_download_plan(state, out);
  auto_transcribe_plan(state, now, out);
}

void messages_around_loaded_apply(AppState& state, const event::MessagesAroundLoaded& event, const Now& now,
                                  Effects& out) {
  if (!state.open || state.open->id != event.conversation) {
    // Opening settles the conversation left behind (typing, playback, draft, last open): those
    // effects are kept; only the first-page request is not needed, this page takes its place.
    for (Effect& effect : conversation_open(state, event.conversation, now)) {
      if (std::holds_alternative<effect::LoadMessages>(effect)) continue;
      out.push_back(std::move(effect));
    }
  }
  if (!state.open) return;
  OpenConversation& open = *state.open;
  open.has_older = true;
  open.messages = event.messages;
  messages_left_keep_out(state, open.messages, now);
  deferred_replay(open);
  open.first_page_pending = false;
  open.older_page_pending = false;
  open.selection = Selection{event.target, true};
  state.focus = Pane::Messages;
  state.palette.reset();
  state.overlay.reset();
  unread_mark(open);
  page_effects(state, now, out);
}

void read_reached_apply(AppState& state, const event::ReadReached& event) {
  if (!state.open || state.open->id != event.conversation || event.messages.empty()) return;
  open_read_upto(*state.open, *std::max_element(event.messages.begin(), event.messages.end()), event.at);
}

void message_detail_loaded_apply(AppState& state, const event::MessageDetailLoaded& event) {
  if (!state.open || state.open->id != event.conversation || !state.overlay) return;
  auto* info = std::get_if<Overlay::MessageInfo>(&state.overlay->kind);
  if (!info || info->message != event.message) return;
  info->receipts = event.receipts;
}

namespace {

// A read sync's lowering, written after the conversation was read here, is one the list's count
// already took (the reading here left nothing before it counted): what counts now came since.
bool sync_owes(const AppState& state, const event::ReadMarked& event, const ConversationId& conversation) {
  if (!event.sync) return true;
  const auto read = state.read_here.find(conversation);
  return read == state.read_here.end() || read->second < *event.sync;
}

}  // namespace

void read_marked_apply(AppState& state, const event::ReadMarked& event, Effects& out) {
  for (const auto& [conversation, count] : event.marked) {
    if (!sync_owes(state, event, conversation)) continue;
    if (ConversationRow* row = conversation_by_id(state.conversations, conversation)) {
      row->unread_count = count > row->unread_count ? 0 : row->unread_count - count;
    }
  }
  for (const core::ExpiredMessage& removed : event.removed) unread_removed_count(state, removed);
  if (!event.kept_syncs.empty()) out.emplace_back(BackendRequest{request::ForgetReadSyncs{event.kept_syncs}});
}

namespace {

// The message leaves the list's count now, once. (Copies: they may be unread_arrived's own.) Before
// the list is read (a start's pass is applied first) there is no count to lower: the list read then
// counts it as the history does, and leaves it to a later telling or to its written removal.
void unread_leaves(AppState& state, const ConversationId conversation, const MessageKey key) {
  state.unread_arrived.erase(key);
  ConversationRow* row = conversation_by_id(state.conversations, conversation);
  if (!row || !state.unread_left.try_emplace(key, conversation).second) return;
  if (row->unread_count > 0) row->unread_count -= 1;
}

}  // namespace

void unread_leaving_find(AppState& state, const std::vector<MessageKey>& messages,
                         const std::optional<ConversationId>& conversation, Effects& out) {
  std::vector<MessageKey> ask;
  for (const MessageKey& key : messages) {
    if (key.sender == state.own_id) continue;  // the account's own never count
    const auto arrived = state.unread_arrived.find(key);
    if (arrived == state.unread_arrived.end()) {
      ask.push_back(key);
      continue;
    }
    // Came in another conversation than the deletion names: the deletion removes nothing.
    if (conversation && arrived->second != *conversation) continue;
    unread_leaves(state, arrived->second, key);
  }
  if (!ask.empty()) out.emplace_back(effect::FindUnreadLeaving{std::move(ask), conversation});
}

void unread_leaving_count(AppState& state, const std::vector<core::ExpiredMessage>& leaving) {
  for (const core::ExpiredMessage& message : leaving) {
    if (message.unread && !state.read_here.contains(message.conversation))
      unread_leaves(state, message.conversation, message.message);
  }
}

void unread_removed_count(AppState& state, const core::ExpiredMessage& removed) {
  // A removal written in another conversation (a deletion sent elsewhere) removed nothing there.
  const auto forget = [&](std::map<MessageKey, ConversationId>& noted) {
    const auto entry = noted.find(removed.message);
    if (entry == noted.end() || entry->second != removed.conversation) return false;
    noted.erase(entry);
    return true;
  };
  forget(state.unread_arrived);
  bool shown = forget(state.unread_left);
  if (!removed.unread) return;
  ConversationRow* row = conversation_by_id(state.conversations, removed.conversation);
  if (!shown && row && row->unread_count > 0) {
    row->unread_count -= 1;
    shown = true;
  }
  // The list read again after a held start has the store's count lowered too: counted once.
  if (shown && state.held_catch_up) state.held_catch_up->lowered[removed.conversation] += 1;
}

}  // namespace ovla::app
