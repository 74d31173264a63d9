#include "app/update/navigation.hpp"

#include <algorithm>
#include <limits>

#include "app/state/conversation_open.hpp"
#include "app/state/lookups.hpp"
#include "app/update/backend_events.hpp"
#include "app/update/list_order.hpp"

namespace ovla::app {
namespace {

// i + delta saturated at 0 and at the last position.
std::size_t step_target(std::size_t i, std::int64_t delta, std::size_t count) {
  std::size_t target;
  if (delta < 0) {
    const std::uint64_t back =
        delta == std::numeric_limits<std::int64_t>::min() ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(-delta);
    target = back >= i ? 0 : i - static_cast<std::size_t>(back);
  } else {
    const std::uint64_t forward = static_cast<std::uint64_t>(delta);
    target = forward > std::numeric_limits<std::size_t>::max() - i ? std::numeric_limits<std::size_t>::max()
                                                                   : i + static_cast<std::size_t>(forward);
  }
  return std::min(target, count - 1);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

// Whether the last frame was drawn without the list (the screen too narrow for it, or the list
// hidden): a cursor moving in it would move unseen, and nothing would seem to happen.
bool list_unseen(const AppState& state) {
  const std::uint16_t width = state.layout_memory.screen_width;
  return width != 0 && pane_widths(width, state.show_list, false).list == 0;
}

}  // namespace

void focus_cycle(AppState& state, int delta) {
  const bool list_drawn = state.layout_memory.list && state.layout_memory.list->width != 0;
  std::vector<Pane> ring;
  if (list_drawn) ring.push_back(Pane::ConversationList);
  ring.push_back(Pane::Messages);
  ring.push_back(Pane::Input);
  const auto it = std::find(ring.begin(), ring.end(), state.focus);
  const int position = it == ring.end() ? 0 : static_cast<int>(it - ring.begin());
  const int n = static_cast<int>(ring.size());
  const int next = ((position + delta) % n + n) % n;
  state.focus = ring[static_cast<std::size_t>(next)];
  if (state.focus == Pane::Messages && state.open) selection_to_default(state);
}

void conversation_step(AppState& state, std::int64_t delta, const Now& now, Effects& out) {
  const std::vector<ConversationId> listed = listed_conversation_ids(state);
  // In the list, the cursor moves on its own: a conversation opens once chosen, never by being
  // passed over (opening one reads its unread messages). Without the list on the screen there is
  // no cursor to see: the step opens the conversation, as it does from an open one.
  if ((state.open || list_unseen(state)) && state.focus != Pane::ConversationList) {
    if (listed.empty()) return;
    const auto it = state.open ? std::find(listed.begin(), listed.end(), state.open->id) : listed.end();
    if (it == listed.end()) {
      effects_append(out, conversation_open(state, listed.front(), now));
      return;
    }
    const std::size_t i = static_cast<std::size_t>(it - listed.begin());
    const std::size_t target = step_target(i, delta, listed.size());
    if (target != i) effects_append(out, conversation_open(state, listed[target], now));
    return;
  }
  if (listed.empty()) {
    state.list_selection.reset();
  } else {
    std::size_t i = 0;
    if (const std::optional<ConversationId> focused = focused_conversation(state)) {
      if (auto it = std::find(listed.begin(), listed.end(), *focused); it != listed.end()) {
        i = static_cast<std::size_t>(it - listed.begin());
      }
    }
    state.list_selection = listed[step_target(i, delta, listed.size())];
  }
  state.list_reveal = true;
  if (state.show_list) state.focus = Pane::ConversationList;
}

namespace {

// The nearest selectable message from index `from` on, stepping by -1 (older) or +1 (newer).
std::optional<std::size_t> selectable_from(const std::vector<core::MessageRecord>& messages, std::ptrdiff_t from,
                                           std::ptrdiff_t step) {
  for (std::ptrdiff_t i = from; i >= 0 && i < static_cast<std::ptrdiff_t>(messages.size()); i += step) {
    if (message_selectable(messages[static_cast<std::size_t>(i)])) return static_cast<std::size_t>(i);
  }
  return std::nullopt;
}

std::optional<std::size_t> loaded_index(const std::vector<core::MessageRecord>& messages, const MessageKey& key) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (message_key(messages[i]) == key) return i;
  }
  return std::nullopt;
}

void select_index(OpenConversation& open, std::optional<std::size_t> index) {
  if (index) {
    open.selection = Selection{message_key(open.messages[*index]), true};
  } else {
    open.selection.reset();
  }
}

}  // namespace

std::optional<MessageKey> default_selection(const AppState& state) {
  if (!state.open) return std::nullopt;
  const std::vector<core::MessageRecord>& messages = state.open->messages;
  const auto newest = static_cast<std::ptrdiff_t>(messages.size()) - 1;
  if (state.open->scroll_anchor) {
    // A notice at the anchor hands the selection to the nearest message, older first.
    const std::optional<std::size_t> at = loaded_index(messages, *state.open->scroll_anchor);
    if (!at || message_selectable(messages[*at])) return state.open->scroll_anchor;
    const auto from = static_cast<std::ptrdiff_t>(*at);
    std::optional<std::size_t> near = selectable_from(messages, from, -1);
    if (!near) near = selectable_from(messages, from, 1);
    if (near) return message_key(messages[*near]);
    return std::nullopt;
  }
  if (const std::optional<std::size_t> i = selectable_from(messages, newest, -1)) return message_key(messages[*i]);
  return std::nullopt;
}

void selection_to_default(AppState& state) {
  if (!state.open) return;
  if (std::optional<MessageKey> key = default_selection(state)) {
    state.open->selection = Selection{*key, true};
  } else {
    state.open->selection.reset();
  }
}

void message_select_step(AppState& state, SelectDirection direction) {
  if (!state.open) return;
  OpenConversation& open = *state.open;
  const std::optional<std::size_t> at =
      open.selection ? loaded_index(open.messages, open.selection->message) : std::nullopt;
  if (!at) return selection_to_default(state);
  const auto i = static_cast<std::ptrdiff_t>(*at);
  if (direction == SelectDirection::Older) {
    // The oldest message stays selected: notices above it are passed over, never selected.
    if (const std::optional<std::size_t> target = selectable_from(open.messages, i - 1, -1)) {
      select_index(open, target);
    }
    return;
  }
  // The newest message stays selected too: a key that moves the selection never moves the focus
  // to the input, where the same key held on, or the Enter after it, would be typed and sent.
  if (const std::optional<std::size_t> target = selectable_from(open.messages, i + 1, 1)) {
    select_index(open, target);
  }
}

void message_select_oldest(AppState& state) {
  if (!state.open) return;
  select_index(*state.open, selectable_from(state.open->messages, 0, 1));
}

void message_select_newest(AppState& state) {
  if (!state.open) return;
  const auto newest = static_cast<std::ptrdiff_t>(state.open->messages.size()) - 1;
  select_index(*state.open, selectable_from(state.open->messages, newest, -1));
}

std::int64_t message_page_lines(const AppState& state) {
  if (!state.layout_memory.messages) return 8;
  const std::int64_t height = state.layout_memory.messages->height;
  return std::max<std::int64_t>(height - 2, 1);
}

void scroll_page_up(AppState& state) {
  if (!state.open) return;
  OpenConversation& open = *state.open;
  const std::int64_t page = message_page_lines(state);
  if (open.scroll_anchor) {
    open.scroll_offset = saturating_add(open.scroll_offset, page);
    return;
  }
  if (open.messages.empty()) return;
  open.scroll_anchor = message_key(open.messages.back());
  open.scroll_offset = page;
}

void scroll_page_down(AppState& state) {
  if (!state.open || !state.open->scroll_anchor) return;
  state.open->scroll_offset = saturating_add(state.open->scroll_offset, -message_page_lines(state));
}

}  // namespace ovla::app
