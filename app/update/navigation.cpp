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
  if (state.open) {
    if (listed.empty()) return;
    const auto it = std::find(listed.begin(), listed.end(), state.open->id);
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

std::optional<MessageKey> default_selection(const AppState& state) {
  if (!state.open) return std::nullopt;
  if (state.open->scroll_anchor) return state.open->scroll_anchor;
  if (!state.open->messages.empty()) return message_key(state.open->messages.back());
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
  if (open.selection && !open.messages.empty()) {
    for (std::size_t i = open.messages.size(); i-- > 0;) {
      if (message_key(open.messages[i]) != open.selection->message) continue;
      if (direction == SelectDirection::Older) {
        const std::size_t target = i == 0 ? 0 : i - 1;
        open.selection = Selection{message_key(open.messages[target]), true};
      } else if (i + 1 < open.messages.size()) {
        open.selection = Selection{message_key(open.messages[i + 1]), true};
      } else {
        state.focus = Pane::Input;
      }
      return;
    }
  }
  selection_to_default(state);
}

void message_select_oldest(AppState& state) {
  if (!state.open) return;
  if (state.open->messages.empty()) {
    state.open->selection.reset();
  } else {
    state.open->selection = Selection{message_key(state.open->messages.front()), true};
  }
}

void message_select_newest(AppState& state) {
  if (!state.open) return;
  if (state.open->messages.empty()) {
    state.open->selection.reset();
  } else {
    state.open->selection = Selection{message_key(state.open->messages.back()), true};
  }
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
