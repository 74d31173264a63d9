#include "app/views/conversation_list.hpp"

#include <gtest/gtest.h>

#include "app/views/tests/view_fixtures.hpp"
#include "platform/tui/testing.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;
using platform::tui::testing::rows_are;

class ConversationListTest : public ::testing::Test {
 protected:
  Drawn draw(std::uint16_t w = 30, std::uint16_t h = 10) {
    Drawn d{tui::Buffer::empty({0, 0, w, h}), {}, {}};
    const ViewContext context = context_at(theme);
    conversation_list_view(d.buffer, d.buffer.area(), state, context, d.hits);
    return d;
  }
  const theme::Theme theme = theme::theme_default_dark();
  AppState state = base_state();
  const ConversationId a = ConversationId::direct(alice);
  const ConversationId b = ConversationId::direct(bob);
  const ConversationId g = ConversationId::group(group_id(7));
};

TEST_F(ConversationListTest, EmptyListsAndLoading) {
  EXPECT_TRUE(rows_are(draw(30, 3).buffer, {"╭ Conversations ─────────────╮", "│ No conversations yet       │",
                                            "╰────────────────────────────╯"}));
  state.allowlist_mode = true;
  EXPECT_TRUE(rows_are(draw(30, 3).buffer, {"╭ Conversations · allowlist ─╮", "│ Allowlist is empty         │",
                                            "╰────────────────────────────╯"}));
  state.list_view = ListView::Archive;
  EXPECT_TRUE(rows_are(draw(30, 4).buffer, {"╭ Archive ───────────────────╮", "│ ◂ Chats                    │",
                                            "│ Nothing archived or hidden │", "╰────────────────────────────╯"}));
  state.snapshot_pending = true;
  const Drawn d = draw(30, 4);
  EXPECT_TRUE(rows_are(d.buffer, {"╭ Archive ───────────────────╮", "│ Loading…                   │",
                                  "│                            │", "╰────────────────────────────╯"}));
  EXPECT_TRUE(d.hits.conversation_list_targets.empty());
  EXPECT_EQ(d.hits.conversation_list_area, (tui::Rect{1, 1, 28, 2}));
}

TEST_F(ConversationListTest, SectionsMarksAndArchiveLine) {
  state.groups[group_id(7)] = GroupInfo{"Climbing crew", {alice, bob}};
  state.conversations.push_back(row(a));
  state.conversations.back().state.pinned = 0;
  state.conversations.back().unread_count = 3;
  state.conversations.push_back(row(g));
  state.conversations.back().unread_count = 12;
  state.conversations.back().state.muted_until = static_cast<std::int64_t>(noon_ms + 1);
  state.conversations.push_back(row(b));
  state.conversations.back().state.notify = NotifyMode::Mentions;
  state.conversations.push_back(row(ConversationId::direct(carol), std::nullopt));  // never active: not listed
  ConversationRow archived = row(ConversationId::direct(person(9)));
  archived.state.archived = true;
  state.conversations.push_back(archived);
  state.typing[b].push_back({{}, bob});
  state.list_selection = b;

  Drawn d = draw(30, 10);
  EXPECT_TRUE(rows_are(
      d.buffer, {"╭ Conversations ─────────────╮", "│ ▾ Pinned                   │", "│ ●   Alice                3 │",
                 "│ ▾ Recent                   │", "│ ● # Climbing crew     12 ⊘ │", "│     Bob …                @ │",
                 "│                            │", "│ ▸ Archive (1)              │", "│                            │",
                 "╰────────────────────────────╯"}));
  const std::string muted = tui::colour_text(theme.text_muted);
  // The muted group: mark, name and count in the muted style; the selected row highlighted.
  EXPECT_EQ(d.runs(4), "0-0 fg=" + tui::colour_text(theme.border) + " bg=reset | 1-18 fg=" + muted +
                           " bg=reset | 19-22 default | 23-27 fg=" + muted +
                           " bg=reset | 28-28 default | 29-29 fg=" + tui::colour_text(theme.border) + " bg=reset")
      << d.runs(4);
  EXPECT_NE(d.runs(5).find("bg=" + tui::colour_text(theme.background_element)), std::string::npos);
  EXPECT_NE(d.runs(2).find("fg=" + tui::colour_text(theme.info) + " bg=reset +bold"), std::string::npos) << d.runs(2);
  ASSERT_EQ(d.hits.conversation_list_targets.size(), 7u);
  EXPECT_EQ(d.hits.conversation_list_targets[1].conversation, a);
  EXPECT_EQ(d.hits.conversation_list_targets[0].kind, ListTarget::Kind::Nothing);
  EXPECT_EQ(d.hits.conversation_list_targets[6].kind, ListTarget::Kind::ArchiveToggle);

  // Without a pinned row no header is drawn at all.
  state.conversations[0].state.pinned.reset();
  d = draw(30, 6);
  EXPECT_EQ(d.row(1), "│ ●   Alice                3 │");

  // The archive.
  state.list_view = ListView::Archive;
  d = draw(30, 5);
  EXPECT_TRUE(rows_are(
      d.buffer, {"╭ Archive ───────────────────╮", "│ ◂ Chats                    │", "│ ▾ Archived                 │",
                 "│     10090000               │", "╰────────────────────────────╯"}));
}

TEST_F(ConversationListTest, NamesAreSanitisedAndCutSoCountsStayRightAligned) {
  state.recipients[alice].contact_name = "Alice \x1b[2J\u202Ewith a very long name";
  state.conversations.push_back(row(a));
  state.conversations.back().unread_count = 1234;
  state.focus = Pane::ConversationList;
  Drawn d = draw(30, 3);
  EXPECT_EQ(d.row(1), "│ ●   Alice \uFFFD[2J\uFFFDwith … 1234 │");
  // An inner width below the fixed parts leaves the name empty; the line is cut at the border.
  d = draw(10, 3);
  EXPECT_EQ(d.row(1), "│ ●    12│");
  // Focus: title in primary, border active.
  EXPECT_TRUE(d.runs(0).starts_with("0-0 fg=" + tui::colour_text(theme.border_active) +
                                    " bg=reset | 1-8 fg=" + tui::colour_text(theme.primary) + " bg=reset +bold"))
      << d.runs(0);
}

// A long name gives way to the marks: typing, the timer, the count and the mute mark stay whole,
// and only the name is cut, down to nothing.
TEST_F(ConversationListTest, ALongNameIsCutAndTheMarksKeptWhole) {
  state.recipients[alice].contact_name = "Priya Ramanathan-Iyer";
  state.conversations.push_back(row(a));
  state.conversations.back().unread_count = 12;
  state.conversations.back().expire_timer = 30;
  state.conversations.back().state.muted_until = static_cast<std::int64_t>(noon_ms + 1);
  state.typing[a].push_back({{}, alice});
  const std::pair<std::uint16_t, std::string> cases[] = {
      {30, "│ ●   Priya Ra… … ⏱ 30s 12 ⊘ │"},
      {26, "│ ●   Priy… … ⏱ 30s 12 ⊘ │"},
      {22, "│ ●   … … ⏱ 30s 12 ⊘ │"},
      {21, "│ ●    … ⏱ 30s 12 ⊘ │"},
  };
  for (const auto& [width, expected] : cases) EXPECT_EQ(draw(width, 3).row(1), expected) << width;
}

TEST_F(ConversationListTest, ScrollsToTheHighlightedLineOnlyWhenFollowing) {
  for (std::uint8_t i = 10; i < 30; ++i) state.conversations.push_back(row(ConversationId::direct(person(i))));
  state.list_selection = ConversationId::direct(person(25));
  state.list_scroll = 100;
  state.list_reveal = false;
  Drawn d = draw(30, 7);
  EXPECT_EQ(d.hits.conversation_list_offset, 15u);  // clamped to L − H
  state.list_scroll = 0;
  d = draw(30, 7);
  EXPECT_EQ(d.hits.conversation_list_offset, 0u);  // the highlight may stay off screen
  state.list_reveal = true;
  d = draw(30, 7);
  EXPECT_EQ(d.hits.conversation_list_offset, 11u);  // line 15 is the last of 5 visible
  ASSERT_EQ(d.hits.conversation_list_targets.size(), 5u);
  EXPECT_EQ(d.hits.conversation_list_targets.back().conversation, ConversationId::direct(person(25)));
}

}  // namespace
}  // namespace ovla::app::views
