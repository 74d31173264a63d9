// What a frame saves on a long message must not change what it draws: a block made only within a
// window of rows holds exactly those rows of the whole block, and a frame drawn with kept wrapped
// bodies equals one drawn from scratch, whatever changed since they were kept.

#include <gtest/gtest.h>

#include <functional>

#include "app/views/list_context.hpp"
#include "app/views/message_list.hpp"
#include "app/views/tests/view_fixtures.hpp"
#include "app/views/viewport.hpp"
#include "app/views/wrapped_bodies.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;

// About 60 rows at 40 cells: paragraphs of words, a link, a mention of Bob.
std::string long_body(char mark = 'w') {
  // The body opens with U+FFFC, the placeholder that a mention replaces. Its length doesn't depend
  // on the mark, so bodies made with 'w' and 'v' differ in their text but not in size, which a
  // comparison by length alone would miss.
  std::string body = "\uFFFC see https://example.com/a/rather/long/path/that/keeps/going ";
  for (int i = 0; i < 300; ++i) {
    body += std::string(1, mark) + std::to_string(i) + " ";
    if (i % 50 == 49) body += "\n\n";
  }
  return body;
}

const ConversationId group = ConversationId::group(group_id(7));

// A group conversation: short messages joined around a long one from Alice, reactions, an edit.
std::vector<core::MessageRecord> conversation() {
  // The first four messages are one minute apart and from one sender, so they can join. The long
  // one must stay at index 2, since long_message and the change that erases it rely on that
  // position.
  std::vector<core::MessageRecord> m;
  m.push_back(message(group, alice, noon_ms - 30 * minute_ms, "before"));
  m.push_back(message(group, alice, noon_ms - 29 * minute_ms, "just before"));
  core::MessageRecord long_one = message(group, alice, noon_ms - 28 * minute_ms, long_body());
  // The range counts bytes: U+FFFC takes three in UTF-8, so 0 and 3 cover just the placeholder at
  // the start.
  long_one.mentions = {{0, 3, bob}};
  m.push_back(std::move(long_one));
  m.push_back(message(group, alice, noon_ms - 27 * minute_ms, "after"));
  m.back().reactions.push_back({"❤", bob});
  m.push_back(outgoing(group, noon_ms - 5 * minute_ms, "mine, edited"));
  m.back().edited_at = noon_ms - 4 * minute_ms;
  return m;
}

AppState conversation_state() {
  AppState state = base_state();
  state.groups[group_id(7)] = GroupInfo{"Seven", {me, alice, bob}};
  open(state, group, conversation());
  return state;
}

struct Look {
  const char* name;
  MessageLayout layout;
  BubbleStyle style;
  MessageDensity density;
};

// One IRC look and three bubble looks, so that each property is checked with different frames,
// joins and spacing around the text.
constexpr Look looks[] = {
    {"irc", MessageLayout::Irc, BubbleStyle::Bar, MessageDensity::Compact},
    {"bar", MessageLayout::Bubbles, BubbleStyle::Bar, MessageDensity::Compact},
    {"rounded, joined", MessageLayout::Bubbles, BubbleStyle::Rounded, MessageDensity::Compact},
    {"mixed, spaced", MessageLayout::Bubbles, BubbleStyle::Mixed, MessageDensity::Comfortable},
};

TEST(RowWindows, AWindowedBlockHoldsExactlyThoseRowsOfTheWholeBlock) {
  const theme::Theme theme = theme::theme_default_dark();
  const ViewContext view = context_at(theme);
  for (const Look& look : looks) {
    AppState state = conversation_state();
    state.settings.layout = look.layout;
    state.settings.bubble_style = look.style;
    state.settings.density = look.density;
    const MessageListContext context = message_list_context(state, view, 40);
    for (std::size_t i = 0; i < state.open->messages.size(); ++i) {
      const MessageBlock whole = message_block(context, i);
      // Asserted because the comparisons below index whole.lines with row numbers up to this
      // count.
      ASSERT_EQ(whole.rows, whole.lines.size()) << look.name << " " << i;
      const std::uint64_t n = whole.rows;
      // The windows include an empty one, single rows at both ends, a middle part, and some that
      // reach past the block. For a one-row message many of these shrink to nothing, and that must
      // work too.
      for (const RowWindow window :
           {RowWindow::none(), RowWindow{}, RowWindow::range(0, 1), RowWindow::range(1, 4),
            RowWindow::range(n / 2, n / 2 + 3), RowWindow::range(n - 1, n + 9), RowWindow::last(1), RowWindow::last(5),
            RowWindow::last(n + 5), RowWindow{2, 7, true}}) {
        const MessageBlock part = message_block(context, i, window);
        // Gives the half-open range of rows that the window selects in a block of n, already
        // limited to the block: a range from n - 1 to n + 9 yields only the last row.
        const auto [first, last] = window.over(n);
        const std::string where = std::string(look.name) + " message " + std::to_string(i) + " rows " +
                                  std::to_string(first) + ".." + std::to_string(last);
        // A partial block still reports its full height, lead rows and image placements, so
        // positions can be worked out from it without making the other lines.
        EXPECT_EQ(part.rows, n) << where;
        EXPECT_EQ(part.lead_rows, whole.lead_rows) << where;
        EXPECT_EQ(part.image_placements, whole.image_placements) << where;
        ASSERT_EQ(part.lines.size(), last - first) << where;
        // An empty window holds no row, so its first_row has no meaning and is not compared.
        if (first < last) {
          EXPECT_EQ(part.first_row, first) << where;
        }
        for (std::uint64_t r = first; r < last; ++r)
          EXPECT_EQ(part.lines[r - first], whole.lines[r]) << where << " row " << r;
      }
    }
  }
}

struct Frame {
  tui::Buffer buffer;
  HitAreas hits;
};

// Draws through the full viewport, so kept bodies are used and stored here as in a real frame.
// They live outside the state and the theme, which is why the tests clear them with
// wrapped_bodies_forget.
Frame draw(const AppState& state, const theme::Theme& theme, std::uint16_t width, std::uint16_t height) {
  Frame f{tui::Buffer::empty({0, 0, width, height}), {}};
  const ViewContext view = context_at(theme);
  message_viewport(f.buffer, f.buffer.area(), state, view, state.focus, f.hits);
  return f;
}

// The reference is into a vector, so it must not be held across an insertion or removal.
core::MessageRecord& long_message(AppState& state) { return state.open->messages[2]; }

// A change gets the state, the theme and the width by reference because a wrapped body may depend
// on any of the three.
struct Change {
  const char* name;
  std::function<void(AppState&, theme::Theme&, std::uint16_t& width)> apply;
};

TEST(KeptBodies, AFrameDrawnWithThemEqualsOneDrawnFromScratch) {
  const std::vector<Change> changes = {
      {"nothing", [](AppState&, theme::Theme&, std::uint16_t&) {}},
      {"the long body edited, same length",
       [](AppState& s, theme::Theme&, std::uint16_t&) { long_message(s).body = long_body('v'); }},
      {"the long body edited shorter",
       [](AppState& s, theme::Theme&, std::uint16_t&) {
         long_message(s).body = "short now";
         // The old range of bytes 0 to 3 would otherwise cover the letters "sho" of the new text.
         long_message(s).mentions.clear();
         long_message(s).edited_at = noon_ms;
       }},
      {"the mention dropped, same body",
       [](AppState& s, theme::Theme&, std::uint16_t&) { long_message(s).mentions.clear(); }},
      {"the link lengthened, same body length, in a wider area",
       [](AppState& s, theme::Theme&, std::uint16_t& w) {
         std::string body = long_body();
         // The replacement drops the four bytes of "see " and adds the four of "x/y/", so the body
         // keeps its length while the link grows by four. The assertion guards that balance if
         // either text is edited.
         const std::string from = " see https://example.com/a/rather", to = " https://example.com/a/x/y/rather";
         ASSERT_EQ(from.size(), to.size());
         body.replace(body.find(from), from.size(), to);
         long_message(s).body = body;
         w = 70;
       }},
      {"a narrower area", [](AppState&, theme::Theme&, std::uint16_t& w) { w = 31; }},
      {"a wider area", [](AppState&, theme::Theme&, std::uint16_t& w) { w = 70; }},
      {"another theme", [](AppState&, theme::Theme& t, std::uint16_t&) { t = theme::builtin_themes()[2]; }},
      {"the terminal's palette", [](AppState&, theme::Theme& t, std::uint16_t&) { t.terminal_palette = true; }},
      {"the IRC layout", [](AppState& s, theme::Theme&, std::uint16_t&) { s.settings.layout = MessageLayout::Irc; }},
      {"rounded bubbles",
       [](AppState& s, theme::Theme&, std::uint16_t&) { s.settings.bubble_style = BubbleStyle::Rounded; }},
      {"compatible emoji", [](AppState& s, theme::Theme&, std::uint16_t&) { s.emoji_mode.full = false; }},
      {"the mentioned person renamed",
       [](AppState& s, theme::Theme&, std::uint16_t&) { s.recipients[bob].contact_name = "Roberto"; }},
      {"the long message replaced by another at its place",
       [](AppState& s, theme::Theme&, std::uint16_t&) {
         // The new message keeps the time, the place and the body length of the old one; its
         // sender, text and mentions differ. Kept rows found by position or time alone would show
         // the wrong message.
         long_message(s) = message(group, bob, long_message(s).sent_at, long_body('x'));
       }},
      {"the long message deleted", [](AppState& s, theme::Theme&, std::uint16_t&) { long_message(s).deleted = true; }},
      {"the long message removed",
       [](AppState& s, theme::Theme&, std::uint16_t&) { s.open->messages.erase(s.open->messages.begin() + 2); }},
      {"scrolled into the long body",
       [](AppState& s, theme::Theme&, std::uint16_t&) {
         // The anchor names a message by its time and sender, and the offset counts rows from
         // there, so the frame shows a window inside the long body.
         s.open->scroll_anchor = MessageKey{long_message(s).sent_at, alice};
         s.open->scroll_offset = 17;
       }},
      {"scrolled into the long body, rounded",
       [](AppState& s, theme::Theme&, std::uint16_t&) {
         s.settings.bubble_style = BubbleStyle::Rounded;
         s.open->scroll_anchor = MessageKey{long_message(s).sent_at, alice};
         s.open->scroll_offset = 40;
       }},
      {"the long message selected",
       [](AppState& s, theme::Theme&, std::uint16_t&) {
         s.focus = Pane::Messages;
         s.open->selection = Selection{{long_message(s).sent_at, alice}, true};
       }},
  };
  for (const Change& change : changes) {
    for (const Look& look : looks) {
      // The state, theme and width start afresh for each pair of change and look, so changes don't
      // add up.
      AppState state = conversation_state();
      state.settings.layout = look.layout;
      state.settings.bubble_style = look.style;
      state.settings.density = look.density;
      theme::Theme theme = theme::theme_default_dark();
      std::uint16_t width = 44;
      // Keep the bodies of the frame before the change, scrolled into the long one as well.
      wrapped_bodies_forget();
      (void)draw(state, theme, width, 12);
      // Scrolling a copy keeps the rows of another window as well, while the state under test
      // stays at the bottom unless the change scrolls it.
      AppState scrolled = state;
      scrolled.open->scroll_anchor = MessageKey{long_message(scrolled).sent_at, alice};
      scrolled.open->scroll_offset = 9;
      (void)draw(scrolled, theme, width, 12);

      change.apply(state, theme, width);
      // The order matters: this frame has to be drawn while the bodies from before the change are
      // still kept, and they must be forgotten before the fresh one, or the two would share the
      // same rows.
      const Frame kept = draw(state, theme, width, 12);
      wrapped_bodies_forget();
      const Frame fresh = draw(state, theme, width, 12);
      const std::string where = std::string(change.name) + ", " + look.name;
      EXPECT_EQ(rows_text(kept.buffer), rows_text(fresh.buffer)) << where;
      // Equal text can still differ in style, so the cells are compared too; the line before gives
      // a readable difference when the text is wrong.
      EXPECT_TRUE(kept.buffer.content() == fresh.buffer.content()) << where;
      EXPECT_EQ(kept.hits, fresh.hits) << where;
    }
  }
}

// Scrolling one row at a time through the long message moves every drawn row down by one (the
// bottom row, which may hold the "more below" marker, aside); with the long message newest, the
// frame that follows the bottom equals the one anchored at it.
TEST(RowWindows, ScrollingThroughALongMessageMovesTheRowsOneByOne) {
  const theme::Theme theme = theme::theme_default_dark();
  for (const Look& look : looks) {
    AppState state = conversation_state();
    state.settings.layout = look.layout;
    state.settings.bubble_style = look.style;
    state.settings.density = look.density;
    state.open->scroll_anchor = MessageKey{long_message(state).sent_at, alice};
    std::vector<std::string> above;
    bool at_top = false;  // the frame before showed the first row: the next one can't move
    std::size_t moved = 0;
    // A larger offset moves the view towards older rows. The loop ends once the start of the
    // history is visible, and the limit of 200 stops it if that never happens.
    for (std::int64_t offset = 0; offset < 200 && !at_top; ++offset) {
      state.open->scroll_offset = offset;
      const Frame frame = draw(state, theme, 44, 12);
      const std::vector<std::string> rows = rows_text(frame.buffer);
      if (!above.empty()) {
        ++moved;
        // With 12 rows, r runs from 0 to 9 and compares rows 1 to 10 with the row above them in
        // the previous frame. Row 0 is newly revealed and row 11 is left out.
        for (std::size_t r = 0; r + 2 < rows.size(); ++r) {
          EXPECT_EQ(rows[r + 1], above[r]) << look.name << " offset " << offset << " row " << r;
        }
      }
      above = rows;
      at_top = frame.hits.history_start_visible;
    }
    // Guards against an empty pass: if the top were reported too early, the comparisons above
    // would hardly run.
    EXPECT_GT(moved, 30u) << look.name;

    // One minute before noon is later than the other messages, so appending keeps the list in time
    // order.
    state.open->messages.push_back(message(group, alice, noon_ms - minute_ms, long_body('n')));
    state.open->scroll_anchor.reset();
    // The loop left a large offset behind, and both frames below need it to be zero.
    state.open->scroll_offset = 0;
    const Frame following = draw(state, theme, 44, 12);
    state.open->scroll_anchor = MessageKey{noon_ms - minute_ms, alice};
    const Frame anchored = draw(state, theme, 44, 12);
    EXPECT_EQ(rows_text(following.buffer), rows_text(anchored.buffer)) << look.name;
    EXPECT_TRUE(following.buffer.content() == anchored.buffer.content()) << look.name;
  }
}

}  // namespace
}  // namespace ovla::app::views
