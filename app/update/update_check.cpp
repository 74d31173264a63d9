/*
 * Decides when to look for a newer release and when to tell the user about one. A stored state or
 * a finished check enters through update_state_apply, which updates the known release, announces
 * it if it is old enough, and either plans the next check or starts one. The tick later turns a
 * due plan into a StartUpdateCheck effect. All steps share state.update_state, where in_flight
 * keeps the tick and a settings change from starting a second check while one runs.
 */
#include "app/update/update_check.hpp"

#include <limits>

#include "app/update/log_target.hpp"
#include "app/update/palette_settings.hpp"
#include "app/versions/project.hpp"
#include "app/versions/version.hpp"
#include "platform/log/log.hpp"

namespace ovla::app {
namespace {

// Waits and ages are in seconds: 12 hours after a success, 1 hour after a failure.
constexpr std::int64_t success_wait = 43200;
constexpr std::int64_t failure_wait = 3600;
constexpr std::int64_t release_age = 3600;
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// Wall time, used for ages and stored times; a reading before the epoch counts as 0.
std::int64_t now_secs(const Now& now) { return now.unix_ms < 0 ? 0 : now.unix_ms / 1000; }

// Clamps to the maximum on overflow, which is right only for a positive `b`, as in the calls here.
// A huge publication time then stays in the future instead of wrapping into the past.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  return __builtin_add_overflow(a, b, &r) ? int64_max : r;
}

std::optional<Version> running_version() { return version_parse(program_version()); }

// Seconds until a newer known release becomes 1 hour old, when that is at least 1.
std::optional<std::int64_t> newer_release_wait(const AppState& state, const Version& running, std::int64_t now) {
  const auto& latest = state.update_state.latest;
  if (!latest || !version_newer(latest->version, running)) return std::nullopt;
  const std::int64_t w = saturating_add(latest->published_at, release_age) - now;
  if (w < 1) return std::nullopt;
  return w;
}

// Shortens the wait if a known newer release matures sooner: published 1000 s ago, it needs 2600 s
// more, so 43200 becomes 2600. The deadline uses the steady clock, so changes to the wall clock
// don't move it.
void plan(AppState& state, std::int64_t wait, const Version& running, const Now& now) {
  if (const auto w = newer_release_wait(state, running, now_secs(now)); w && *w < wait) wait = *w;
  state.update_state.next_check_at = now.steady + std::chrono::seconds(wait);
}

}  // namespace

bool update_checks_enabled(const AppState& state) {
  return state.settings.update_checks && state.signal_backend && state.update_state.checks_allowed;
}

void update_announce(AppState& state, const Now& now) {
  const std::optional<Version> running = running_version();
  if (!running) return;
  UpdateCheckState& update = state.update_state;
  if (!update.latest || !version_newer(update.latest->version, *running)) {
    update.to_announce.reset();
    return;
  }
  if (now_secs(now) < saturating_add(update.latest->published_at, release_age)) {
    update.to_announce.reset();
    return;
  }
  // Set even for a version already announced; last_announced only limits the footer message.
  update.to_announce = update.latest;
  if (update.last_announced == update.latest->version) return;
  update.last_announced = update.latest->version;
  if (state.footer.text && (state.footer.style == 1 || state.footer.style == 2)) return;
  footer_confirm_for(state,
                     "ovla " + version_fmt(update.latest->version) + " is available (you have " +
                         version_fmt(*running) + "); release notes in Ctrl+P › Commands",
                     now, std::chrono::seconds(10));
}

void update_state_apply(AppState& state, const event::UpdateState& event, const Now& now, Effects& out) {
  UpdateCheckState& update = state.update_state;
  // Cleared before the early return, so a result that arrives while checks are disabled doesn't
  // block later ones.
  update.in_flight = false;
  const std::optional<Version> running = running_version();
  if (!update_checks_enabled(state) || !running) return;
  const std::int64_t secs = now_secs(now);
  if (const auto* stored = std::get_if<event::UpdateState::Stored>(&event.state)) {
    // A release already in memory wins over the stored one.
    if (!update.latest) update.latest = stored->latest;
    update_announce(state, now);
    // A check time in the future is not trusted and leads to a new check. One made 40000 s ago
    // leaves 3200 s to wait.
    if (stored->checked_at && *stored->checked_at <= secs && secs - *stored->checked_at < success_wait) {
      plan(state, success_wait - (secs - *stored->checked_at), *running, now);
      return;
    }
    update.next_check_at.reset();
    update.in_flight = true;
    out.emplace_back(effect::StartUpdateCheck{});
    return;
  }
  const auto& checked = std::get<event::UpdateState::Checked>(event.state);
  if (!checked.result) {
    OVLA_DEBUG(update_log_target, "update check failed", {"error", checked.result.error().text()});
    plan(state, failure_wait, *running, now);
    return;
  }
  OVLA_INFO(update_log_target, "update check done",
            {"latest", platform::log::display(version_fmt(checked.result->version))});
  // Must precede the next two calls, since both read update.latest.
  update.latest = *checked.result;
  update_announce(state, now);
  plan(state, success_wait, *running, now);
  out.emplace_back(effect::SaveUpdateState{*checked.result, secs});
}

void update_check_due(AppState& state, const Now& now, Effects& out) {
  UpdateCheckState& update = state.update_state;
  if (!update.next_check_at || now.steady < *update.next_check_at || update.in_flight) return;
  if (!update_checks_enabled(state) || !running_version()) return;
  update.next_check_at.reset();
  update.in_flight = true;
  out.emplace_back(effect::StartUpdateCheck{});
}

void update_checks_follow(AppState& state, Effects& out) {
  UpdateCheckState& update = state.update_state;
  if (!state.settings.update_checks) {
    update.next_check_at.reset();
    update.to_announce.reset();
  } else if (update_checks_possible(state) && !update.in_flight) {
    update.next_check_at.reset();
    update.in_flight = true;
    out.emplace_back(effect::StartUpdateCheck{});
  }
}

}  // namespace ovla::app
