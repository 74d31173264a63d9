#include "app/views/viewport.hpp"

#include <gtest/gtest.h>

#include "app/views/tests/view_fixtures.hpp"
#include "platform/tui/testing.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;
using platform::tui::testing::rows_are;

class ViewportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // IRC rows: one row per message, a separator above the first.
    state.settings.layout = MessageLayout::Irc;
  }
  // `n` one-row messages from Alice, an hour apart (no grouping), all today.
  void messages(std::size_t n) {
    std::vector<core::MessageRecord> m;
    for (std::size_t i = 0; i < n; ++i) {
      m.push_back(message(c, alice, noon_ms - (n - i) * 3600000ULL / 4, "m" + std::to_string(i)));
    }
    open(state, c, m);
  }
  MessageKey key(std::size_t i) const { return {state.open->messages[i].sent_at, alice}; }
  Drawn draw(std::uint16_t w = 30, std::uint16_t h = 10, Pane focus = Pane::Messages) {
    Drawn d{tui::Buffer::empty({0, 0, w, h}), {}, {}};
    const ViewContext context = context_at(theme);
    message_viewport(d.buffer, d.buffer.area(), state, context, focus, d.hits);
    return d;
  }
  const theme::Theme theme = theme::theme_default_dark();
  AppState state = base_state();
  const ConversationId c = ConversationId::direct(alice);
};

TEST_F(ViewportTest, FollowsTheBottomWithPaddingAbove) {
  messages(3);
  const Drawn d = draw(30, 10);
  EXPECT_TRUE(rows_are(
      d.buffer, {"                              ", "                              ", "                              ",
                 "                              ", "                              ", "                              ",
                 " ────────── Today ─────────── ", " 11:15  Alice m0              ", " 11:30  Alice m1              ",
                 " 11:45  Alice m2              "}));
  ASSERT_EQ(d.hits.message_rows.size(), 10u);
  EXPECT_FALSE(d.hits.message_rows[6]);  // the separator belongs to no message
  EXPECT_EQ(d.hits.message_rows[7], key(0));
  EXPECT_EQ(d.hits.message_rows[9], key(2));
  EXPECT_TRUE(d.hits.history_start_visible);
  EXPECT_FALSE(d.hits.message_below);
}

TEST_F(ViewportTest, HistoryStartIsVisibleOnlyWhenEverythingFits) {
  messages(9);  // 10 rows with the separator
  EXPECT_TRUE(draw(30, 10).hits.history_start_visible);
  messages(10);
  const Drawn d = draw(30, 10);
  EXPECT_FALSE(d.hits.history_start_visible);
  EXPECT_EQ(d.row(0), " 09:30  Alice m0              ");
}

TEST_F(ViewportTest, AnchorOffsetsClampAndReportWhatIsBelow) {
  messages(20);
  state.open->scroll_anchor = key(10);
  state.open->scroll_offset = 0;
  Drawn d = draw(30, 5);
  // Message 10 is row 11 (after the separator): rows 7 to 11.
  EXPECT_EQ(d.row(0), " 08:30  Alice m6              ");
  EXPECT_EQ(d.hits.message_below, (MessageBelow{key(10), 0}));
  // The marker covers the right end of the bottom row.
  EXPECT_EQ(d.row(4), " 09:30  Alice m ↓ more below  ");
  EXPECT_NE(d.runs(4).find("bg=" + tui::colour_text(theme.background_element)), std::string::npos);
  state.open->new_below = 3;
  EXPECT_EQ(draw(30, 5).row(4), " 09:30  Ali ↓ 3 new messages  ");
  state.open->new_below = 1;
  EXPECT_EQ(draw(30, 5).row(4), " 09:30  Alic ↓ 1 new message  ");

  state.open->scroll_offset = 1000;  // past the start: the first row on top
  d = draw(30, 5);
  EXPECT_EQ(d.row(0), " ────────── Today ─────────── ");
  EXPECT_TRUE(d.hits.history_start_visible);
  state.open->scroll_offset = -1000;  // past the end: at the bottom, nothing below
  d = draw(30, 5);
  EXPECT_EQ(d.row(4), " 11:45  Alice m19             ");
  EXPECT_FALSE(d.hits.message_below);
  state.open->scroll_offset = INT64_MIN;  // saturates instead of overflowing
  EXPECT_FALSE(draw(30, 5).hits.message_below);
  // An anchor that is not loaded is ignored.
  state.open->scroll_anchor = MessageKey{1, bob};
  EXPECT_FALSE(draw(30, 5).hits.message_below);
}

TEST_F(ViewportTest, FollowedSelectionComesIntoViewAndIsHighlighted) {
  messages(20);
  state.open->selection = Selection{key(2), true};
  Drawn d = draw(30, 5);
  EXPECT_EQ(d.row(0), "▌07:30  Alice m2              ");
  EXPECT_TRUE(d.runs(0).find("bg=" + tui::colour_text(theme.background_element)) != std::string::npos);
  // Not followed: highlighted where it is, the view stays at the bottom.
  state.open->selection = Selection{key(2), false};
  d = draw(30, 5);
  EXPECT_EQ(d.row(4), " 11:45  Alice m19             ");
  state.open->selection = Selection{key(18), false};
  d = draw(30, 5);
  EXPECT_EQ(d.row(3), "▌11:30  Alice m18             ");
  // Without the focus on the messages no highlight.
  d = draw(30, 5, Pane::Input);
  EXPECT_EQ(d.row(3), " 11:30  Alice m18             ");
  // With the terminal palette: reversed video instead of the element background.
  theme::Theme system = theme;
  system.terminal_palette = true;
  Drawn r{tui::Buffer::empty({0, 0, 30, 5}), {}, {}};
  const ViewContext context = context_at(system);
  message_viewport(r.buffer, r.buffer.area(), state, context, Pane::Messages, r.hits);
  EXPECT_NE(r.runs(3).find("+reversed"), std::string::npos) << r.runs(3);
}

TEST_F(ViewportTest, SelectionHighlightClearsBubbleEdgesOutsideBubbles) {
  state.settings.layout = MessageLayout::Bubbles;
  state.settings.bubble_style = BubbleStyle::Rounded;
  open(state, c, {message(c, alice, noon_ms, "one\ntwo")});
  state.open->selection = Selection{key(0), true};
  const Drawn d = draw(30, 6);
  // The canvas edge rows keep their shape only where the bubble colour lies behind them.
  for (std::uint16_t y = 0; y < 6; ++y) {
    if (!d.hits.message_rows[y]) continue;
    for (std::uint16_t x = 0; x < 30; ++x) {
      const tui::Cell* cell = d.buffer.cell({x, y});
      EXPECT_EQ(cell->bg, theme.background_element) << x << "," << y;
    }
  }
  // Outside the bubble colour the edge glyphs go; the band covers the bubble's own background.
  EXPECT_EQ(d.row(2), "▌                             ");
  EXPECT_EQ(d.row(3), "▌  one                        ");
  EXPECT_EQ(d.row(4), "▌  two  12:00                 ");
  EXPECT_EQ(d.row(5), "▌                             ");
}

TEST_F(ViewportTest, EmptyConversation) {
  open(state, c);
  Drawn d = draw(30, 3);
  EXPECT_EQ(d.row(0), "       No messages yet        ");
  EXPECT_TRUE(d.hits.message_rows.empty());
  EXPECT_TRUE(d.hits.history_start_visible);
}

}  // namespace
}  // namespace ovla::app::views
