#include "app/views/root_view.hpp"

#include <gtest/gtest.h>

#include <iostream>

#include "app/views/tests/view_fixtures.hpp"
#include "platform/tui/testing.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;

Drawn draw_root(const AppState& state, std::uint16_t w, std::uint16_t h, const theme::Theme& theme) {
  Drawn d{tui::Buffer::empty({0, 0, w, h}), {}, {}};
  tui::Frame frame(d.buffer);
  const ViewContext context = context_at(theme);
  root_view(d.hits, frame, state, context);
  d.cursor = frame.cursor_position();
  return d;
}

TEST(RootView, Smoke) {
  AppState state = base_state();
  const ConversationId direct = ConversationId::direct(alice);
  const ConversationId group = ConversationId::group(group_id(1));
  state.groups[group_id(1)] = GroupInfo{"Friends", {me, alice, bob}};
  state.conversations.push_back(row(direct));
  state.conversations.push_back(row(group));
  state.conversations.back().unread_count = 3;
  std::vector<core::MessageRecord> messages;
  messages.push_back(message(group, alice, noon_ms - 2 * day_ms, "Hello there, this is a longer message to see how it wraps inside a bubble"));
  messages.push_back(message(group, bob, noon_ms - 30 * minute_ms, "hi https://example.com/a/very/long/path/that/goes/on"));
  messages.push_back(outgoing(group, noon_ms - 5 * minute_ms, "ok 👍", core::MessageStatus::Read));
  messages.back().reactions.push_back({"❤", alice});
  open(state, group, messages);
  state.show_info = true;
  const theme::Theme theme = theme::theme_default_dark();
  for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{80, 24}, {130, 30}}) {
    Drawn d = draw_root(state, w, h, theme);
    for (const auto& r : d.rows()) std::cout << r << "\n";
  }
  state.settings.bubble_style = BubbleStyle::Rounded;
  state.settings.layout = MessageLayout::Irc;
  Drawn d = draw_root(state, 100, 24, theme);
  for (const auto& r : d.rows()) std::cout << r << "\n";
  state.settings.layout = MessageLayout::Bubbles;
  d = draw_root(state, 100, 24, theme);
  for (const auto& r : d.rows()) std::cout << r << "\n";
}

}  // namespace
}  // namespace ovla::app::views
