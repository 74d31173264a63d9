#pragma once
// Curating the conversation list: pins and their order, muting, the notification level, hiding,
// archiving, the in-app allowlist and its mode, remote-transcription consent, hiding inactive
// conversations, and the nickname entry. Each change saves the conversation's whole state.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/events/app_event.hpp"
#include "app/events/effect.hpp"
#include "app/state/app_state.hpp"

namespace ovla::app {

struct MuteDuration {
  std::string_view label;
  std::optional<std::int64_t> seconds;  // none: until unmuted
};
inline constexpr std::array<MuteDuration, 5> mute_durations{
    {{"1 hour", 3600}, {"8 hours", 28800}, {"1 day", 86400}, {"1 week", 604800}, {"Until unmuted", std::nullopt}}};

struct InactivityPeriod {
  std::string_view label;
  std::int64_t days;
};
inline constexpr std::array<InactivityPeriod, 4> inactivity_periods{
    {{"1 week", 7}, {"1 month", 30}, {"3 months", 90}, {"1 year", 365}}};

// Muted now: a deadline later than the wall clock.
bool conversation_muted_now(const ConversationRow& row, std::int64_t now_ms);

void conversation_command_apply(AppState& state, const ConversationId& conversation, const ConversationCommand& command,
                                const Now& now, Effects& out);
void conversation_mute_for(AppState& state, const ConversationId& conversation, std::size_t index, const Now& now,
                           Effects& out);
void inactive_hide(AppState& state, std::size_t index, const Now& now, Effects& out);
void pin_move(AppState& state, const ConversationId& conversation, bool upwards, const Now& now, Effects& out);
void allowlist_mode_set(AppState& state, bool on, const Now& now, Effects& out);

}  // namespace ovla::app
