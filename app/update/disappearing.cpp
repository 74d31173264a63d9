/*
 * Lets the user pick a conversation's disappearing-message timer and shows the outcome. The picker
 * lives in state.overlay; a confirmed entry or a digit leads to expire_timer_choose, which queues
 * a backend request without touching the row. The row's timer changes only when the answer reaches
 * expire_timer_set_apply, so a refused change leaves the old value in place.
 */
#include "app/update/disappearing.hpp"

#include <algorithm>

#include "app/state/conversation_open.hpp"
#include "app/state/lookups.hpp"
#include "app/ui/text/expire_timer.hpp"
#include "app/update/step.hpp"

namespace ovla::app {
namespace {

std::uint32_t current_timer(const AppState& state, const ConversationId& conversation) {
  const ConversationRow* row = conversation_by_id(state.conversations, conversation);
  // A conversation without a row counts as having the timer off, so choosing "off" for it sends no
  // request.
  return row ? row->expire_timer : 0;
}

std::string timer_state_text(std::uint32_t seconds) {
  return seconds == 0 ? std::string("off") : "set to " + ui::expire_timer_full(seconds);
}

}  // namespace

void disappearing_picker_open(AppState& state, const ConversationId& conversation) {
  const auto& choices = ui::expire_timer_choices;
  const auto current = std::find(choices.begin(), choices.end(), current_timer(state, conversation));
  // A timer that isn't among the choices, such as one set elsewhere, highlights the first entry.
  const auto highlighted = static_cast<std::uint8_t>(current == choices.end() ? 0 : current - choices.begin());
  state.overlay = Overlay{Overlay::DisappearingPicker{conversation, highlighted}};
}

// The picker is passed by value and stored back only after moving or erasing; other keys leave
// state.overlay as the caller set it.
void disappearing_picker_key(AppState& state, Overlay::DisappearingPicker picker, const Action& key, const Now& now,
                             Effects& out) {
  constexpr std::size_t count = ui::expire_timer_choices.size();
  const std::optional<OverlayOp> op = key.overlay_operation();
  if (op == OverlayOp::Previous || op == OverlayOp::Next) {
    // Adding count - 1 steps back one without going below zero: with five entries, Previous on
    // entry 0 gives (0 + 4) % 5 = 4, the last.
    const std::size_t step = op == OverlayOp::Next ? 1 : count - 1;
    picker.highlighted = static_cast<std::uint8_t>((picker.highlighted + step) % count);
    state.overlay = Overlay{picker};
    return;
  }
  if (op == OverlayOp::Confirm && picker.highlighted < count) {
    return expire_timer_choose(state, picker.conversation, ui::expire_timer_choices[picker.highlighted], now, out);
  }
  if (op == OverlayOp::Erase) {
    state.overlay = Overlay{picker};
    return;
  }
  if (op) return;
  const auto c = static_cast<char32_t>(key.arg);
  // Digits count from 1, so "3" picks index 2; a digit beyond the number of choices does nothing.
  if (c >= U'1' && c < U'1' + count) {
    expire_timer_choose(state, picker.conversation, ui::expire_timer_choices[c - U'1'], now, out);
  }
}

void expire_timer_choose(AppState& state, const ConversationId& conversation, std::uint32_t seconds, const Now& now,
                         Effects& out) {
  if (seconds == current_timer(state, conversation)) {
    footer_confirm(state, "Disappearing messages are already " + timer_state_text(seconds), now);
    return;
  }
  out.emplace_back(BackendRequest{request::SetExpireTimer{conversation, seconds}});
}

void expire_timer_set_apply(AppState& state, const event::ExpireTimerSet& set, const Now& now) {
  if (set.error) {
    footer_error(state, "Couldn't change disappearing messages", std::optional<std::string>(set.error->text()));
    return;
  }
  // The backend reports the conversation's new timer and the account's notice of it as events,
  // as it does for a change made on another device; the row shows the timer meanwhile.
  conversation_row_ensure(state, set.conversation).expire_timer = set.seconds;
  footer_confirm(state,
                 set.seconds == 0 ? std::string("Disappearing messages turned off")
                                  : "Disappearing messages " + timer_state_text(set.seconds),
                 now);
}

}  // namespace ovla::app
