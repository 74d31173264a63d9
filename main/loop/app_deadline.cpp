/*
 * Reduces the timed parts of the state to one moment: each candidate goes through a shared helper
 * that keeps the smaller one. The state is only read, and a moment already in the past is returned
 * as it is. With nothing timed pending, the result is empty.
 */
#include <algorithm>

#include "app/update/expiry.hpp"
#include "main/loop/app_calls.hpp"

namespace ovla::loop {

std::optional<app::Instant> app_next_deadline(const app::AppState& state, const app::Now& now) {
  using std::chrono::seconds;
  std::optional<app::Instant> earliest;
  auto consider = [&](app::Instant at) {
    if (!earliest || at < *earliest) earliest = at;
  };
  if (state.open) {
    if (state.open->last_edit_at) consider(*state.open->last_edit_at + seconds(1));
    if (state.open->typing_sent) consider(state.open->typing_sent->last_activity + seconds(3));
  }
  if (state.footer.text && state.footer.deadline) consider(*state.footer.deadline);
  if (state.now_playing) {
    const auto& playing = *state.now_playing;
    const auto secs = std::chrono::duration_cast<seconds>(playing.position);
    // Whole seconds are cut, not rounded: at position 2.7 s the next tick is started + 3 s. A 5 s
    // note stops ticking at 5, while one of unknown length keeps ticking.
    if (!playing.duration_secs || secs.count() < *playing.duration_secs) consider(playing.started + secs + seconds(1));
  }
  for (const auto& [conversation, typists] : state.typing)
    for (const auto& typist : typists) consider(typist.since + seconds(15));
  if (state.update_state.next_check_at && !state.update_state.in_flight) consider(*state.update_state.next_check_at);
  if (const auto expiry = app::expiry_due_at(state, now)) consider(*expiry);
  if (const auto shown = app::shown_expiry_due_at(state, now)) consider(*shown);
  return earliest;
}

}  // namespace ovla::loop
