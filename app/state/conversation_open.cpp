#include "app/state/conversation_open.hpp"

#include "app/state/lookups.hpp"
#include "app/state/mentions.hpp"

namespace ovla::app {
ConversationRow& conversation_row_ensure(AppState& state, const ConversationId& conversation) {
  if (ConversationRow* row = conversation_by_id(state.conversations, conversation)) return *row;
  ConversationRow row;
  row.id = conversation;
  if (const GroupId* group = conversation.group_id()) {
    if (auto it = state.groups.find(*group); it != state.groups.end()) row.name = it->second.title;
  } else if (auto it = state.recipients.find(*conversation.direct_peer()); it != state.recipients.end()) {
    row.name = contact_row_name(it->second.contact_name, it->second.profile_name);
    row.phone = it->second.phone;
  }
  state.conversations.push_back(std::move(row));
  return state.conversations.back();
}

Effects draft_stash(AppState& state) {
  if (!state.open || state.open->compose_mode.is_editing()) return {};
  if (!state.open->last_edit_at) return {};
  state.open->last_edit_at.reset();
  std::optional<std::string> draft;
  if (!state.open->input.text.empty()) draft = state.open->input.text;
  const ConversationId id = state.open->id;
  ConversationRow& row = conversation_row_ensure(state, id);
  row.state.draft = std::move(draft);
  return {effect::SaveConversationState{id, row.state}};
}

Effects conversation_open(AppState& state, const ConversationId& target, const Now& now) {
  Effects effects;
  state.list_reveal = true;
  state.overlay.reset();
  // The user goes on where they type, and the list shows what is open: what they type next never
  // acts on a list row the cursor was left on.
  state.focus = Pane::Input;
  state.list_selection = target;
  if (state.open && state.open->typing_sent) {
    state.open->typing_sent.reset();
    effects.emplace_back(BackendRequest{request::SendTyping{state.open->id, true}});
  }
  if (state.now_playing) {
    state.now_playing.reset();
    effects.emplace_back(effect::StopPlayback{});
  }
  for (Effect& e : draft_stash(state)) effects.push_back(std::move(e));
  effects.emplace_back(effect::LoadMessages{target});
  effects.emplace_back(effect::SaveLastOpenConversation{target});

  std::uint32_t unread = 0;
  std::optional<std::string> draft;
  if (ConversationRow* row = conversation_by_id(state.conversations, target)) {
    unread = row->unread_count;
    row->unread_count = 0;
    unread_arrived_read(state, target);
    draft = row->state.draft;
  }
  if (unread != 0) {
    effects.emplace_back(effect::MarkConversationRead{target, now.wall_ms()});
    // Its count is the reading's from now on, whatever a held catch-up brings (read with it).
    if (state.held_catch_up) state.held_catch_up->read.insert(target);
  }

  // The scroll offset counts only with an anchor, so it is carried over as it was.
  const std::int64_t scroll_offset = state.open ? state.open->scroll_offset : 0;
  OpenConversation open;
  if (draft) {
    input_insert_text(open.input, *draft);
    completions_dismiss_at_cursor(open);
  }
  open.unread_at_open = unread;
  open.id = target;
  open.scroll_offset = scroll_offset;
  state.open = std::move(open);
  return effects;
}

}  // namespace ovla::app
