#pragma once
// Small builders for the view tests: people, conversations, messages, a fixed frame time in UTC,
// and drawing a view into a fresh buffer.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/theme/theme.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/buffer.hpp"
#include "platform/tui/buffer_text.hpp"
#include "platform/tui/frame.hpp"

namespace ovla::app::views::testing {

namespace tui = platform::tui;

inline ServiceId person(std::uint8_t n) {
  core::Uuid uuid{};
  uuid[0] = 0x10;
  uuid[1] = n;
  uuid[15] = n;
  return ServiceId::aci(uuid);
}

inline GroupId group_id(std::uint8_t n) {
  GroupId id{};
  id[0] = n;
  return id;
}

// Tuesday 14 May 2024, 12:00:00 UTC.
inline constexpr std::int64_t noon_secs = 1715688000;
inline constexpr std::uint64_t noon_ms = 1715688000000ULL;
inline constexpr std::uint64_t minute_ms = 60000ULL;
inline constexpr std::uint64_t day_ms = 86400000ULL;

inline const ServiceId me = person(1);
inline const ServiceId alice = person(2);
inline const ServiceId bob = person(3);
inline const ServiceId carol = person(4);
// The direct conversation with alice, where most view tests take place.
inline const ConversationId chat = ConversationId::direct(alice);

// A state with the account, three named people and the settings the tests assume (absolute
// times, so texts don't depend on the clock).
inline AppState base_state() {
  AppState state;
  state.own_id = me;
  state.recipients[alice].contact_name = "Alice";
  state.recipients[bob].contact_name = "Bob";
  state.recipients[carol].contact_name = "Carol";
  state.snapshot_pending = false;
  state.signal_backend = true;
  state.connection = core::ConnectionState::Connected;
  state.settings.timestamps = TimestampStyle::Absolute;
  return state;
}

inline ConversationRow row(const ConversationId& id, std::optional<std::uint64_t> activity = noon_ms) {
  ConversationRow r;
  r.id = id;
  r.last_activity = activity;
  return r;
}

inline core::MessageRecord message(const ConversationId& conversation, const ServiceId& sender, std::uint64_t sent_at,
                                   std::optional<std::string> body) {
  core::MessageRecord m;
  m.conversation = conversation;
  m.sender = sender;
  m.sent_at = sent_at;
  m.body = std::move(body);
  return m;
}

inline core::MessageRecord outgoing(const ConversationId& conversation, std::uint64_t sent_at, std::string body,
                                    core::MessageStatus status = core::MessageStatus::Sent) {
  core::MessageRecord m = message(conversation, me, sent_at, std::move(body));
  m.status = status;
  return m;
}

inline bool conversation_by_id_exists(const AppState& state, const ConversationId& id) {
  for (const auto& r : state.conversations) {
    if (r.id == id) return true;
  }
  return false;
}

// Opens `id` with `messages`, focus on the input.
inline void open(AppState& state, const ConversationId& id, std::vector<core::MessageRecord> messages = {}) {
  OpenConversation open;
  open.id = id;
  open.messages = std::move(messages);
  open.first_page_pending = false;
  state.open = std::move(open);
  if (!conversation_by_id_exists(state, id)) state.conversations.push_back(row(id));
}

struct Drawn {
  tui::Buffer buffer;
  std::optional<tui::Position> cursor;
  HitAreas hits;
  std::vector<std::string> rows() const { return tui::rows_text(buffer); }
  std::string row(std::uint16_t y) const { return tui::row_text(buffer, y); }
  std::string runs(std::uint16_t y) const { return tui::style_runs(buffer, y); }
};

inline ViewContext context_at(const theme::Theme& theme, std::int64_t secs = noon_secs) {
  ViewContext context{theme};
  context.frame_secs = secs;
  return context;
}

// A text with its trailing spaces removed (for comparing rows of wide buffers).
inline std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

inline std::vector<std::string> trimmed_rows(const tui::Buffer& buffer) {
  std::vector<std::string> out;
  for (std::string& r : tui::rows_text(buffer)) out.push_back(trimmed(std::move(r)));
  return out;
}

}  // namespace ovla::app::views::testing
