#include "app/update/list_order.hpp"

#include <algorithm>
#include <cstring>

#include "app/state/conversation_open.hpp"
#include "app/state/lookups.hpp"
#include "app/update/step.hpp"

namespace ovla::app {
namespace {

// The text form of a conversation id compares like the id's own parts: "direct:" before "group:",
// and within a kind the text forms are of fixed length, so they compare like their digits. The
// UUID text is lower-case hexadecimal in byte order and a PNI carries "PNI:" before it, so the
// byte comparison of the texts is what is computed below without building them.
int id_text_compare(const ConversationId& a, const ConversationId& b) {
  if (a.is_direct() != b.is_direct()) return a.is_direct() ? -1 : 1;
  if (a.is_group()) {
    const GroupId& x = *a.group_id();
    const GroupId& y = *b.group_id();
    return x < y ? -1 : (y < x ? 1 : 0);
  }
  const ServiceId& x = *a.direct_peer();
  const ServiceId& y = *b.direct_peer();
  if (x.kind != y.kind) {
    // "PNI:..." against a bare UUID text: compare the first characters.
    const std::string tx = conversation_id_display(a);
    const std::string ty = conversation_id_display(b);
    return tx.compare(ty) < 0 ? -1 : (tx == ty ? 0 : 1);
  }
  return x.uuid < y.uuid ? -1 : (y.uuid < x.uuid ? 1 : 0);
}

}  // namespace

bool conversation_row_less(const ConversationRow& a, const ConversationRow& b) {
  if (a.state.pinned.has_value() != b.state.pinned.has_value()) return a.state.pinned.has_value();
  if (a.state.pinned && *a.state.pinned != *b.state.pinned) return *a.state.pinned < *b.state.pinned;
  if (a.last_activity.has_value() != b.last_activity.has_value()) return a.last_activity.has_value();
  if (a.last_activity && *a.last_activity != *b.last_activity) return *a.last_activity > *b.last_activity;
  return id_text_compare(a.id, b.id) < 0;
}

void conversation_rows_sort(AppState& state) {
  if (state.conversations.size() < 2) return;
  if (std::is_sorted(state.conversations.begin(), state.conversations.end(), conversation_row_less)) return;
  std::stable_sort(state.conversations.begin(), state.conversations.end(), conversation_row_less);
}

namespace {

// Compares the id bytes as machine words: this search runs once per incoming message over every
// row, and a byte-wise library compare per row dominated it.
template <std::size_t N>
bool bytes_equal(const std::array<std::uint8_t, N>& a, const std::array<std::uint8_t, N>& b) {
  static_assert(N % 8 == 0);
  for (std::size_t i = 0; i < N; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return false;
  }
  return true;
}

bool same_conversation(const ConversationId& a, const ConversationId& b) {
  if (a.kind.index() != b.kind.index()) return false;
  if (const auto* da = std::get_if<ConversationId::Direct>(&a.kind)) {
    const auto& db = *std::get_if<ConversationId::Direct>(&b.kind);
    return da->peer.kind == db.peer.kind && bytes_equal(da->peer.uuid, db.peer.uuid);
  }
  return bytes_equal(std::get_if<ConversationId::Group>(&a.kind)->id, std::get_if<ConversationId::Group>(&b.kind)->id);
}

}  // namespace

std::size_t conversation_row_index(const AppState& state, const ConversationId& conversation) {
  const std::size_t n = state.conversations.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (same_conversation(state.conversations[i].id, conversation)) return i;
  }
  return n;
}

void conversation_row_reposition(AppState& state, std::size_t index) {
  auto& rows = state.conversations;
  if (index >= rows.size() || rows.size() < 2) return;
  const auto at = rows.begin() + static_cast<std::ptrdiff_t>(index);
  // One move per row passed over (a rotation by one would swap, three moves each).
  if (index > 0 && conversation_row_less(*at, *(at - 1))) {
    const auto to = std::upper_bound(rows.begin(), at, *at, conversation_row_less);
    ConversationRow moving = std::move(*at);
    std::move_backward(to, at, at + 1);
    *to = std::move(moving);
  } else if (index + 1 < rows.size() && conversation_row_less(*(at + 1), *at)) {
    const auto to = std::lower_bound(at + 1, rows.end(), *at, conversation_row_less);
    ConversationRow moving = std::move(*at);
    std::move(at + 1, to, at);
    *(to - 1) = std::move(moving);
  }
}

std::vector<ConversationId> listed_conversation_ids(const AppState& state) {
  std::optional<ConversationId> kept;
  if (state.open) kept = state.open->id;
  std::vector<ConversationId> ids;
  for (ListSection section : view_sections(state.list_view)) {
    for (const ConversationRow* row : listed_rows(state, section, kept)) ids.push_back(row->id);
  }
  return ids;
}

std::vector<ConversationId> pinned_conversation_ids(const AppState& state) {
  std::optional<ConversationId> kept;
  if (state.open) kept = state.open->id;
  std::vector<ConversationId> ids;
  for (const ConversationRow* row : listed_rows(state, ListSection::Pinned, kept)) ids.push_back(row->id);
  return ids;
}

bool conversation_listed(const AppState& state, const ConversationId& conversation) {
  const ConversationRow* row = conversation_by_id(state.conversations, conversation);
  if (!row) return false;
  const ListSection section = row_section(*row, state.allowlist_mode);
  const std::vector<ListSection> sections = view_sections(state.list_view);
  if (std::find(sections.begin(), sections.end(), section) == sections.end()) return false;
  const bool open = state.open && state.open->id == conversation;
  return row->last_activity || row->state.pinned || (state.allowlist_mode && row->state.allowed) || open;
}

void open_conversation_follow(AppState& state, const ConversationId& conversation,
                              const std::vector<ConversationId>& before, const Now& now, Effects& out) {
  if (!state.open || state.open->id != conversation) return;
  if (conversation_listed(state, conversation)) return;
  std::size_t i = 0;
  if (auto it = std::find(before.begin(), before.end(), conversation); it != before.end()) {
    i = static_cast<std::size_t>(it - before.begin());
  }
  const std::vector<ConversationId> now_listed = listed_conversation_ids(state);
  if (!now_listed.empty()) {
    const ConversationId target = i < now_listed.size() ? now_listed[i] : now_listed.back();
    if (target == state.open->id) return;
    // Opened because the list changed, not chosen: the user goes on where they were.
    const Pane focus = state.focus;
    const std::optional<ConversationId> cursor = state.list_selection;
    effects_append(out, conversation_open(state, target, now));
    if (focus == Pane::ConversationList) {
      state.focus = focus;
      state.list_selection = cursor;
    }
    return;
  }
  if (state.list_view == ListView::Archive) {
    state.list_view = ListView::Chats;
    state.list_reveal = true;
    return;
  }
  conversation_close(state, out);
}

void conversation_close(AppState& state, Effects& out) {
  open_conversation_settle(state, out);
  std::optional<ConversationId> left;
  if (state.open) left = state.open->id;
  state.open.reset();
  state.list_selection = left;
  state.overlay.reset();
  state.show_list = true;
  state.list_reveal = true;
  state.focus = Pane::ConversationList;
}

}  // namespace ovla::app
