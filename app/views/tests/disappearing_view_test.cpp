// What the screen shows of disappearing messages: the timer beside the conversation's name in the
// list and in the messages pane's title, the notices of its changes (centred lines of their own in
// either layout, never an empty bubble), and when a message disappears in its info.

#include <gtest/gtest.h>

#include <algorithm>

#include "app/views/conversation_list.hpp"
#include "app/views/message_info.hpp"
#include "app/views/messages_pane.hpp"
#include "app/views/overlay_frame.hpp"
#include "app/views/tests/view_fixtures.hpp"
#include "platform/tui/testing.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;

const ConversationId with_alice = ConversationId::direct(alice);

Drawn list_drawn(const AppState& state, std::uint16_t w, std::uint16_t h) {
  Drawn d{tui::Buffer::empty({0, 0, w, h}), {}, {}};
  conversation_list_view(d.buffer, d.buffer.area(), state, context_at(theme::theme_default_dark()), d.hits);
  return d;
}

Drawn pane_drawn(const AppState& state, std::uint16_t w, std::uint16_t h) {
  Drawn d{tui::Buffer::empty({0, 0, w, h}), {}, {}};
  d.hits.conversation_list_area = tui::Rect{0, 0, 1, 1};
  tui::Frame frame(d.buffer);
  messages_pane(frame, d.buffer.area(), state, context_at(theme::theme_default_dark()), d.hits);
  return d;
}

core::MessageRecord notice(const ServiceId& sender, std::uint64_t sent_at, std::uint32_t seconds) {
  core::MessageRecord m = message(with_alice, sender, sent_at, std::nullopt);
  m.timer_change = seconds;
  return m;
}

bool shows(const Drawn& d, std::string_view text) {
  const auto rows = d.rows();
  return std::any_of(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(text) != std::string::npos; });
}

TEST(DisappearingView, TheListRowAndThePaneTitleShowTheTimer) {
  AppState state = base_state();
  state.conversations.push_back(row(with_alice));
  state.conversations.back().expire_timer = 604800;
  state.conversations.back().unread_count = 2;
  EXPECT_EQ(list_drawn(state, 30, 3).row(1), "│ ●   Alice           ⏱ 1w 2 │");
  state.conversations.back().expire_timer = 0;
  EXPECT_EQ(list_drawn(state, 30, 3).row(1), "│ ●   Alice                2 │");

  state.conversations.back().expire_timer = 30;
  open(state, with_alice);
  EXPECT_EQ(pane_drawn(state, 30, 8).row(0), "╭ Alice ⏱ 30s ───────────────╮");
  state.conversations.back().expire_timer = 0;
  EXPECT_EQ(pane_drawn(state, 30, 8).row(0), "╭ Alice ─────────────────────╮");
}

TEST(DisappearingView, TimerChangesAreCentredNoticesInEitherLayout) {
  AppState state = base_state();
  open(state, with_alice,
       {message(with_alice, alice, noon_ms - 3 * minute_ms, "before"), notice(alice, noon_ms - 2 * minute_ms, 604800),
        notice(me, noon_ms - minute_ms, 300), notice(me, noon_ms, 0)});
  for (const MessageLayout layout : {MessageLayout::Bubbles, MessageLayout::Irc}) {
    SCOPED_TRACE(static_cast<int>(layout));
    state.settings.layout = layout;
    const Drawn d = pane_drawn(state, 60, 20);
    const auto rows = d.rows();
    const auto row_of = [&](std::string_view text) {
      return std::find_if(rows.begin(), rows.end(),
                          [&](const std::string& r) { return r.find(text) != std::string::npos; });
    };
    for (const std::string_view text :
         {"Alice set disappearing messages to 1 week", "You set disappearing messages to 5 minutes",
          "You turned off disappearing messages"}) {
      const auto found = row_of(text);
      ASSERT_NE(found, rows.end()) << text;
      // Centred in the 58 cells inside the pane's border.
      const std::size_t before = found->find(text) - std::string("│").size();
      const std::size_t after = 58 - before - tui::text_width(text);
      EXPECT_LE(before > after ? before - after : after - before, 1u) << *found;
    }
    EXPECT_FALSE(shows(d, "(empty message)"));
  }
}

TEST(DisappearingView, MessageInfoSaysWhenTheMessageDisappears) {
  AppState state = base_state();
  core::MessageRecord mine = outgoing(with_alice, noon_ms, "mine");
  mine.expire_timer = 3600;
  mine.expire_started_at = noon_ms;
  core::MessageRecord unread = message(with_alice, alice, noon_ms + 1, "theirs");
  unread.expire_timer = 604800;
  core::MessageRecord plain = message(with_alice, alice, noon_ms + 2, "stays");
  open(state, with_alice, {mine, unread, plain});
  const auto info_of = [&](const core::MessageRecord& m) {
    state.overlay = Overlay{Overlay::MessageInfo{{m.sent_at, m.sender}, {}}};
    HitAreas hits;
    hits.message_area = tui::Rect{0, 0, 60, 12};
    auto buffer = tui::Buffer::empty({0, 0, 60, 12});
    overlay_view(buffer, buffer.area(), state, context_at(theme::theme_default_dark()), hits);
    return Drawn{std::move(buffer), {}, {}};
  };
  EXPECT_TRUE(shows(info_of(mine), "Disappears: 2024-05-14 13:00:00"));
  EXPECT_TRUE(shows(info_of(unread), "Disappears: 1 week after it is read"));
  EXPECT_FALSE(shows(info_of(plain), "Disappears"));
}

}  // namespace
}  // namespace ovla::app::views
