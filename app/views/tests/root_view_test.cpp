/*
 * Draws whole frames of the root view into an in-memory buffer and compares footer rows, style
 * runs and hit areas with exact expectations. Most tests change an AppState, pass it through
 * draw_root and read back the buffer and the HitAreas that root_view filled. Others call
 * footer_hints directly, so frame width doesn't limit the hints, or run frame_passes on buffers
 * built cell by cell. Within a test the state usually carries over from one drawing to the next,
 * so the order of the steps is part of each expectation. The frame time is fixed at noon_ms, which
 * keeps mutes and times independent of the clock.
 */
#include "app/views/root_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "app/keys/bindings.hpp"
#include "app/ui/emoji/modes.hpp"
#include "app/views/tests/hint_labels.hpp"
#include "app/views/tests/view_fixtures.hpp"
#include "platform/tui/testing.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;

// The frame writes into d.buffer and root_view fills d.hits, so both belong to the returned value.
// The cursor is known to the frame alone and has to be copied out after the drawing, before the
// frame goes away.
Drawn draw_root(const AppState& state, std::uint16_t w, std::uint16_t h, const theme::Theme& theme) {
  Drawn d{tui::Buffer::empty({0, 0, w, h}), {}, {}};
  tui::Frame frame(d.buffer);
  const ViewContext context = context_at(theme);
  root_view(d.hits, frame, state, context);
  d.cursor = frame.cursor_position();
  return d;
}

// GoogleTest builds a new fixture for each test, so changes to state don't reach the next one. It
// starts from base_state() with no conversation listed or open; tests add rows or call open()
// themselves.
class RootViewTest : public ::testing::Test {
 protected:
  const theme::Theme theme = theme::theme_default_dark();
  AppState state = base_state();
  const ConversationId direct = ConversationId::direct(alice);
};

// The numbers follow from a 30-cell list and a 28-cell info panel. At 110 the list leaves 80, and
// 80 − 28 = 52, so the panel is drawn; at 109 it would leave 51, so the messages keep all 79.
// Below 70 the list goes too.
TEST_F(RootViewTest, ScreenDivisionFollowsTheWidthThresholds) {
  state.show_info = true;
  open(state, direct);
  struct Case {
    std::uint16_t width;
    std::optional<std::uint16_t> list;  // list width when drawn
    // Outer edges of the messages pane, border included; the input area is expected one cell in
    // from each side.
    std::uint16_t pane_x, pane_width;
    bool info;
    // The default lets the cases that show the list leave this field out.
    bool list_shown = true;
  };
  // The info panel leaves the messages 52 columns: 110 beside the list, 80 without it.
  for (const Case& c :
       {Case{69, std::nullopt, 0, 69, false}, Case{70, 30, 30, 40, false}, Case{109, 30, 30, 79, false},
        Case{110, 30, 30, 52, true}, Case{250, 30, 30, 192, true}, Case{79, std::nullopt, 0, 79, false, false},
        Case{80, std::nullopt, 0, 52, true, false}, Case{100, std::nullopt, 0, 72, true, false}}) {
    state.show_list = c.list_shown;
    const Drawn d = draw_root(state, c.width, 24, theme);
    EXPECT_EQ(d.hits.conversation_list_area.has_value(), c.list.has_value()) << c.width;
    if (c.list) {
      // The inside of the list's border: 30 − 2 = 28 cells wide, and 24 rows less the footer and
      // the two border rows = 21 high.
      EXPECT_EQ(*d.hits.conversation_list_area, (tui::Rect{1, 1, 28, 21})) << c.width;
    }
    // ASSERT ends the test here when the area is missing, so the lines below don't dereference an
    // empty optional.
    ASSERT_TRUE(d.hits.input_area) << c.width;
    EXPECT_EQ(d.hits.input_area->x, c.pane_x + 1) << c.width;
    EXPECT_EQ(d.hits.input_area->width, c.pane_width - 2) << c.width;
    EXPECT_EQ(d.row(0).find("╭ Info ") != std::string::npos, c.info) << c.width;
    EXPECT_EQ(d.hits.screen_width, c.width);
  }
}

// One state goes through three drawings, and each keeps what the previous one set. The unread
// total stays 2 throughout, because the 5 belong to a conversation muted until a day after the
// frame time.
TEST_F(RootViewTest, FooterStatusFlagsAndUnreadTotal) {
  state.conversations.push_back(row(direct));
  state.conversations.back().unread_count = 2;
  state.conversations.push_back(row(ConversationId::direct(bob)));
  state.conversations.back().unread_count = 5;
  state.conversations.back().state.muted_until = static_cast<std::int64_t>(noon_ms + day_ms);  // muted: not counted
  state.settings.bell = false;
  state.allowlist_in_force = true;
  Drawn d = draw_root(state, 120, 10, theme);
  EXPECT_TRUE(trimmed(d.row(9)).starts_with(" ● connected · allowlist · bell off · 2 unread")) << d.row(9);
  // Positions count cells, not bytes: the mark is cell 1, "bell off" is 27-34 and "2 unread" is
  // 38-45. The separators take the muted colour of the text around them. The open "46-" leaves the
  // rest of the row unchecked.
  EXPECT_TRUE(d.runs(9).starts_with("0-0 default | 1-1 fg=" + tui::colour_text(theme.success) +
                                    " bg=reset | 2-26 fg=" + tui::colour_text(theme.text_muted) +
                                    " bg=reset | 27-34 fg=" + tui::colour_text(theme.warning) +
                                    " bg=reset | 35-37 fg=" + tui::colour_text(theme.text_muted) +
                                    " bg=reset | 38-45 fg=" + tui::colour_text(theme.info) + " bg=reset +bold | 46-"))
      << d.runs(9);

  // The demo run shows "demo" and never "bell off" nor the update notice.
  state.signal_backend = false;
  // The bell is still off from the first drawing, and the next lines make an update ready to
  // announce. Their absence from the row therefore comes from signal_backend being false, not from
  // having nothing to show.
  state.connection = core::ConnectionState::Offline;
  state.update_state.to_announce = Release{{9, 1, 0}, 0};
  state.update_state.checks_allowed = true;
  state.settings.update_checks = true;
  d = draw_root(state, 120, 10, theme);
  EXPECT_TRUE(d.row(9).starts_with(" ○ offline, retrying · demo · allowlist · 2 unread ")) << d.row(9);

  // With the backend back, the release set above appears without being set again. Turning the bell
  // on is what removes "bell off".
  state.signal_backend = true;
  state.settings.bell = true;
  state.connection = core::ConnectionState::Unlinked;
  d = draw_root(state, 120, 10, theme);
  EXPECT_TRUE(d.row(9).starts_with(" ✗ unlinked · allowlist · ↑ 9.1.0 · 2 unread ")) << d.row(9);
}

// A status line wider than the frame keeps the items that fit whole (the connection and the
// unread count first), never a cut one: "28 unre" and a count cut to "2" say something false.
// The footer's last cell is the space that ends its right side.
TEST_F(RootViewTest, TheStatusLineKeepsTheItemsThatFitWhole) {
  state.signal_backend = false;
  state.allowlist_in_force = true;
  state.conversations.push_back(row(direct));
  state.conversations.back().unread_count = 28;
  state.focus = Pane::Messages;
  state.bindings.clear();  // no hints: the row is the status line
  struct Case {
    std::uint16_t width;
    core::ConnectionState connection;
    std::string footer;
  };
  using C = core::ConnectionState;
  // Each width has to hold the text plus the closing space. " ● connected · 28 unread" is 24
  // cells, so it fits at 25; at 24 the count is dropped and the shorter "demo" gets the room. When
  // even the connection's name doesn't fit, its mark stays alone: at 10, " ● · demo" is 9 cells
  // and the space makes 10.
  for (const Case& c : {
           Case{60, C::Connected, " ● connected · demo · allowlist · 28 unread"},
           Case{40, C::Connected, " ● connected · demo · 28 unread"},
           Case{30, C::Connected, " ● connected · 28 unread"},
           Case{25, C::Connected, " ● connected · 28 unread"},
           Case{24, C::Connected, " ● connected · demo"},
           Case{18, C::Connected, " ● connected"},
           Case{10, C::Connected, " ● · demo"},
           Case{30, C::Offline, " ○ offline, retrying · demo"},
           Case{21, C::Offline, " ○ offline, retrying"},
           Case{20, C::Offline, " ○ · 28 unread"},
       }) {
    state.connection = c.connection;
    const Drawn d = draw_root(state, c.width, 12, theme);
    // trimmed() removes the closing space and the padding, so a case lists just the items that
    // were kept.
    EXPECT_EQ(trimmed(d.row(11)), c.footer) << c.width;
  }
}

// Pairs are tried in order, and one that doesn't fit doesn't stop those after it. At least two
// blank cells stay between status and hints, which decides the 24-cell case: 12 + 2 + "enter send"
// + 1 = 25 is too wide, while "esc close" makes exactly 24.
TEST_F(RootViewTest, FooterHintsShrinkToWhatFits) {
  open(state, direct);
  // Input hints at 80 cells: as many pairs as fit after the status line, then one space.
  Drawn d = draw_root(state, 80, 24, theme);
  EXPECT_EQ(d.row(23), " ● connected          enter send · alt+↑↓/alt+j/alt+k conversations · esc close ");
  // A narrow frame drops the pairs that don't fit, and shows the narrower ones after them that
  // do; the status line stays whole.
  d = draw_root(state, 40, 24, theme);
  EXPECT_EQ(d.row(23), " ● connected     enter send · esc close ");
  d = draw_root(state, 24, 24, theme);
  EXPECT_EQ(d.row(23), " ● connected  esc close ");
  d = draw_root(state, 20, 24, theme);
  EXPECT_EQ(d.row(23), " ● connected        ");
  // With nothing open the first pair is the widest: the ones after it still show.
  state.open.reset();
  // The conversations pair is 32 cells: 12 + 2 + 32 + 1 = 47, more than 44. The focus and sidebar
  // pairs together need 12 + 2 + 25 + 1 = 40.
  d = draw_root(state, 44, 24, theme);
  EXPECT_EQ(d.row(23), " ● connected      tab focus · alt+s sidebar ");
}

TEST_F(RootViewTest, HintSetsFollowPaletteOverlayAndFocus) {
  struct Case {
    std::string name;
    std::function<void(AppState&)> setup;
    std::string footer;
  };
  // Each setup changes a copy of a state with nothing open. The footer text is the right end of
  // the row, including the space in its last cell.
  const std::vector<Case> cases{
      {"palette root", [](AppState& s) { s.palette = PaletteState{}; },
       "↑↓ choose · enter open · esc close · @ chats · : settings · > commands · ? keys "},
      {"themes page",
       [](AppState& s) {
         s.palette = PaletteState{};
         s.palette->sections.push_back(PaletteSection::of(PaletteSection::Kind::Themes));
       },
       "↑↓ preview · enter use it · ← back · esc cancel "},
      {"value list of Bubble style",
       [](AppState& s) {
         s.palette = PaletteState{};
         // The number selects the setting whose values are listed. This one previews a value while
         // the cursor moves, so Esc cancels; the setting in the next case has no preview, so Esc
         // just closes.
         s.palette->sections.push_back({PaletteSection::Kind::SettingValues, {}, 3, {}, {}});
       },
       "↑↓ preview · enter use it · ← back · esc cancel "},
      {"value list of Bell",
       [](AppState& s) {
         s.palette = PaletteState{};
         s.palette->sections.push_back({PaletteSection::Kind::SettingValues, {}, 9, {}, {}});
       },
       "↑↓ move · enter choose · ← back · esc close "},
      {"settings",
       [](AppState& s) {
         s.palette = PaletteState{};
         s.palette->sections.push_back(PaletteSection::of(PaletteSection::Kind::Settings));
       },
       "↑↓ move · ←→ cycle · enter flip/open · ctrl+r default · esc close "},
      {"key list: Enter only closes it, so it isn't offered",
       [](AppState& s) {
         s.palette = PaletteState{};
         s.palette->sections.push_back(PaletteSection::of(PaletteSection::Kind::Keys));
       },
       "↑↓ move · ← back · esc close "},
      {"nickname",
       [](AppState& s) {
         s.palette = PaletteState{};
         s.palette->sections.push_back(PaletteSection::of(PaletteSection::Kind::Nickname));
       },
       "enter save · esc cancel "},
      {"reaction picker", [](AppState& s) { s.overlay = Overlay{Overlay::ReactionPicker{}}; },
       "←→ choose · 1-6 pick · enter react · / search · esc close "},
      {"reaction search",
       [](AppState& s) {
         // The same picker with text in its third field is in search: the number keys and the "/"
         // hint are no longer offered, and the choice moves up and down instead of sideways.
         s.overlay = Overlay{Overlay::ReactionPicker{0, {}, "he"}};
       },
       "↑↓ choose · enter react · esc close "},
      {"delete", [](AppState& s) { s.overlay = Overlay{Overlay::DeleteConfirmation{}}; },
       "enter/y delete · esc/n cancel "},
      {"mute", [](AppState& s) { s.overlay = Overlay{Overlay::MutePicker{}}; },
       "↑↓ choose · 1-5 pick · enter mute · esc close "},
      {"about", [](AppState& s) { s.overlay = Overlay{Overlay::About{}}; }, "esc close "},
      {"attachment", [](AppState& s) { s.overlay = Overlay{Overlay::AttachmentViewer{}}; },
       "s save · y copy path · esc close "},
  };
  for (const Case& c : cases) {
    // A copy per case keeps one case's palette or overlay from showing in the next.
    AppState s = state;
    c.setup(s);
    // Each page lists something: an empty list has nothing to move to or choose.
    if (s.palette) {
      // The entry goes in before the match, because the match stores the entry's index as size() −
      // 1: 0 for a list that was empty. The other way round, that subtraction would wrap.
      s.palette->entries.emplace_back();
      s.palette->matches.push_back(PaletteMatch{{}, s.palette->entries.size() - 1});
    }
    // 200 cells leave room for the longest set, so nothing is dropped for lack of width.
    const Drawn d = draw_root(s, 200, 30, theme);
    EXPECT_TRUE(d.row(29).ends_with(" " + c.footer)) << c.name << "\n" << d.row(29);
  }
}

// One state is carried through all the drawings. What Enter is said to do on the list depends on
// whether the conversation under its cursor is the open one.
TEST_F(RootViewTest, ListHintsSayOpenWithoutAConversationAndFallBackToInputWhenTheListIsHidden) {
  state.conversations.push_back(row(direct));
  state.focus = Pane::ConversationList;
  Drawn d = draw_root(state, 200, 30, theme);
  EXPECT_NE(d.row(29).find("enter open · "), std::string::npos) << d.row(29);
  EXPECT_NE(d.row(29).find("archive list"), std::string::npos) << d.row(29);
  state.list_view = ListView::Archive;
  d = draw_root(state, 200, 30, theme);
  EXPECT_NE(d.row(29).find("back to chats"), std::string::npos) << d.row(29);
  // The row for this conversation exists already, so open() adds no second one. It leaves
  // state.focus alone, so the list still has the focus and Enter now leads to writing.
  open(state, direct);
  state.list_view = ListView::Chats;
  d = draw_root(state, 200, 30, theme);
  EXPECT_NE(d.row(29).find("enter write · "), std::string::npos) << d.row(29);
  // The cursor on another conversation: Enter opens it.
  state.conversations.push_back(row(ConversationId::direct(bob)));
  state.list_selection = ConversationId::direct(bob);
  d = draw_root(state, 200, 30, theme);
  EXPECT_NE(d.row(29).find("enter open · "), std::string::npos) << d.row(29);
  // Takes the second conversation and the list cursor away again, so the drawings below start with
  // just the open one.
  state.conversations.pop_back();
  state.list_selection.reset();
  // 60 cells: no list, so the input set.
  d = draw_root(state, 60, 30, theme);
  // The focus is still on the list, but a list that isn't drawn can't take keys, so the input's
  // hints are used. They fill the row exactly: 12 + 2 + 45 + 1 = 60, which leaves no room for "esc
  // close".
  EXPECT_TRUE(d.row(29).ends_with(" enter send · alt+↑↓/alt+j/alt+k conversations ")) << d.row(29);
  // A key hint without a binding is left out.
  state.focus = Pane::Messages;
  state.bindings.clear();
  d = draw_root(state, 200, 30, theme);
  EXPECT_EQ(trimmed(d.row(29)), " ● connected");
}

// With no conversation open, the input's and the messages' hints offer only what acts without one:
// Enter sends nothing, Esc closes nothing, and no message is there to select.
TEST_F(RootViewTest, HintsWithNoConversationOpenOfferOnlyWhatActs) {
  // Listed but not open: there is a conversation to move to, so "conversations" stays on offer.
  state.conversations.push_back(row(direct));
  const std::vector<std::pair<Pane, std::vector<std::string_view>>> cases{
      {Pane::Input, {"conversations", "focus", "sidebar", "quit"}},
      {Pane::Messages, {"conversations", "focus", "sidebar", "quit"}},
  };
  for (const auto& [pane, expected] : cases) {
    AppState s = state;
    s.focus = pane;
    std::vector<std::string_view> words;
    // The views in words are read after the returned vector is gone, so a hint's word has to refer
    // to text that outlives the vector.
    for (const FooterHint& hint : footer_hints(s, HitAreas{}, noon_ms)) words.push_back(hint.word);
    EXPECT_EQ(words, expected) << static_cast<int>(pane);
  }
}

// A hint can't drift from the keys: every key its label shows, pressed where the hint is shown,
// does what the hint says, also with the user's own bindings.
TEST_F(RootViewTest, EveryKeyAHintShowsDoesWhatItSays) {
  // One override gives ctrl+n to conversation.next, the other takes alt+j away. The labels are
  // resolved through these same bindings, so they have to follow both changes.
  const auto input_with_own_keys = [&](AppState& s) {
    s.bindings = keybindings_build(std::vector<BindingOverride>{{"global", "ctrl+n", "conversation.next"},
                                                                {"global", "alt+j", "none"}})
                     .bindings;
  };
  const std::vector<std::pair<std::string, std::function<void(AppState&)>>> cases{
      {"input", [](AppState&) {}},
      {"input, own bindings", input_with_own_keys},
      {"messages", [](AppState& s) { s.focus = Pane::Messages; }},
      {"list", [](AppState& s) { s.focus = Pane::ConversationList; }},
      {"archive",
       [](AppState& s) {
         s.focus = Pane::ConversationList;
         s.list_view = ListView::Archive;
       }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    AppState s = state;
    s.conversations.push_back(row(direct));
    open(s, direct, {message(direct, alice, noon_ms, "see https://a.example")});
    // The key matches the message opened above by time and sender. That message has a link, so the
    // messages case also covers the hint for opening links.
    s.open->selection = Selection{{noon_ms, alice}, true};
    // Runs after open() and the selection, so a case can override the focus, the list view or the
    // bindings.
    setup(s);
    HitAreas hits;
    // Stands for a drawn list. Without it the list cases would get the input's hints, while the
    // lookup below still used the list's focus.
    hits.conversation_list_area = tui::Rect{0, 0, 30, 20};
    const std::vector<FooterHint> hints = footer_hints(s, hits, noon_ms);
    // An empty set would let the loops below pass without checking a key.
    EXPECT_FALSE(hints.empty());
    for (const FooterHint& hint : hints) {
      ASSERT_FALSE(hint.actions.empty()) << hint.word;
      // A label can name several keys, such as the arrows and letters for conversations, and each
      // is looked up on its own.
      for (const Key& key : label_keys(hint.key, s.bindings)) {
        const std::optional<Action> reached = keymap_lookup(s.bindings, KeyEvent{key}, s.focus);
        // A hint may stand for more than one action, such as next and previous, so reaching any of
        // its actions is enough. An unbound key gives no action and fails here too.
        EXPECT_TRUE(reached && std::find(hint.actions.begin(), hint.actions.end(), *reached) != hint.actions.end())
            << key_display(key) << " of \"" << hint.key << " " << hint.word << "\"";
      }
    }
  }
}

// The messages hints offer only what the selected line can take.
TEST_F(RootViewTest, MessageHintsOfferOnlyWhatTheSelectedLineCanTake) {
  // Deleted, but with a link left in its body: the deletion has to win, or "open link" would be
  // offered. The four records differ by a millisecond, since time and sender together are the key
  // that selects a line.
  core::MessageRecord deleted = message(direct, alice, noon_ms - 3, "gone https://a.example");
  deleted.deleted = true;
  core::MessageRecord notice = message(direct, alice, noon_ms - 2, "");
  // A timer notice has no body at all, which is different from the empty string passed to the
  // builder.
  notice.body.reset();
  notice.timer_change = 3600;
  const core::MessageRecord plain = message(direct, alice, noon_ms - 1, "plain words");
  const core::MessageRecord linked = message(direct, alice, noon_ms, "see https://a.example");
  struct Case {
    std::string name;
    std::uint64_t selected;
    std::vector<std::string_view> words;
  };
  for (const Case& c : std::vector<Case>{
           {"deleted", noon_ms - 3, {"select", "back"}},
           {"notice", noon_ms - 2, {"select", "back"}},
           {"plain", noon_ms - 1, {"select", "actions", "reply", "react", "copy", "back"}},
           {"with a link", noon_ms, {"select", "actions", "reply", "react", "copy", "open link", "back"}},
       }) {
    AppState s = state;
    open(s, direct, {deleted, notice, plain, linked});
    s.focus = Pane::Messages;
    s.open->selection = Selection{{c.selected, alice}, true};
    std::vector<std::string_view> words;
    // Reads the hints directly, so a missing word means it wasn't offered, not that the row was
    // too narrow.
    for (const FooterHint& hint : footer_hints(s, HitAreas{}, noon_ms)) words.push_back(hint.word);
    EXPECT_EQ(words, c.words) << c.name;
  }
}

TEST_F(RootViewTest, NoticeReplacesHintsAndIsCutToTheRoomLeft) {
  open(state, direct);
  // The escape byte is drawn as one replacement character and the rest of the sequence stays as
  // plain text, so the notice is 34 cells wide and can't colour the terminal.
  state.footer.text = "Saved \x1b[31mreport.pdf to Downloads";
  state.footer.style = 2;
  Drawn d = draw_root(state, 80, 24, theme);
  EXPECT_EQ(d.row(23), " ● connected                                 Saved \uFFFD[31mreport.pdf to Downloads ");
  EXPECT_NE(d.runs(23).find("fg=" + tui::colour_text(theme.error)), std::string::npos);
  // The status gives way to the notice, down to its mark, then to nothing.
  d = draw_root(state, 40, 24, theme);
  // The notice and its closing space take 35 of the 40 cells. The remaining 5 can't hold the
  // 12-cell status, so just its mark is kept.
  EXPECT_EQ(d.row(23), " ●   Saved \uFFFD[31mreport.pdf to Downloads ");
  // Room: 24 − 1 = 23; the text is cut after its last word that leaves a cell for "…", then a space.
  d = draw_root(state, 24, 24, theme);
  EXPECT_EQ(d.row(23), " Saved \uFFFD[31mreport.pdf… ");
}

TEST_F(RootViewTest, FramePassesFixOrphanedWideSymbolsAndMarkWideCellsButNeverTouchPictureCells) {
  open(state, direct, {message(direct, alice, noon_ms, "日本 🇷🇴🇩🇪 ok")});
  Drawn d = draw_root(state, 80, 24, theme);
  // Stays false when the symbol isn't drawn at all, so the check covers both the drawing and the
  // width mark, wherever in the frame the message lands.
  bool marked = false;
  for (const tui::Cell& cell : d.buffer.content()) {
    if (cell.symbol == "日") marked = cell.forced_width == 2;
  }
  EXPECT_TRUE(marked);
  // Sanitising keeps two flags apart with a space.
  bool flags = false;
  for (std::uint16_t y = 0; y < 24; ++y) flags = flags || d.row(y).find("🇷🇴 🇩🇪 ok") != std::string::npos;
  EXPECT_TRUE(flags);
}

// Row 0 holds a wide symbol whose second cell is taken, a whole one, and one in the last column
// with no second cell. Row 1 has a picture over cells 2 to 4 with wide symbols on both sides of
// it. Symbols written straight into a cell skip set_string, which makes these broken states
// possible.
TEST(FramePasses, OrphanedWideSymbolsBecomeSpacesAndPictureCellsStayAsTheyAre) {
  tui::Buffer buffer = tui::Buffer::empty({0, 0, 10, 2});
  buffer.set_string(0, 0, "日", {});
  buffer.cell({1, 0})->symbol = "x";   // the wide symbol's second cell is taken
  buffer.set_string(3, 0, "本", {});   // whole: marked
  buffer.cell({9, 0})->symbol = "日";  // runs past the row's end
  buffer.set_raw({2, 1, 3, 1}, "\x1b_Gpicture\x1b\\");
  buffer.cell({0, 1})->symbol = "😀";
  buffer.cell({1, 1})->symbol = "";  // blank: fine
  tui::Cell& picture_before = *buffer.cell({5, 1});
  picture_before.symbol = "日";  // followed by a blank cell: marked
  frame_passes(buffer, ui::emoji_mode_full);
  EXPECT_EQ(buffer.cell({0, 0})->symbol, " ");
  // A replaced symbol must not keep a width of 2, since the space now in its place is one cell
  // wide.
  EXPECT_EQ(buffer.cell({0, 0})->forced_width, 0);
  EXPECT_EQ(buffer.cell({3, 0})->forced_width, 2);
  EXPECT_EQ(buffer.cell({9, 0})->symbol, " ");
  EXPECT_EQ(buffer.cell({0, 1})->forced_width, 2);
  EXPECT_EQ(buffer.cell({5, 1})->forced_width, 2);
  // The picture's sequence sits in its first cell alone; the cells to its right are marked as
  // covered. The passes have to leave both as set_raw made them.
  const tui::Cell& raw = *buffer.cell({2, 1});
  EXPECT_TRUE(raw.raw);
  EXPECT_EQ(raw.symbol, "\x1b_Gpicture\x1b\\");
  EXPECT_EQ(raw.forced_width, 0);
  EXPECT_TRUE(buffer.cell({3, 1})->covered);
}

// The replacement is made in what is drawn, not in the state: after the first drawing the footer
// text still holds the original sign, and the second drawing shows it.
TEST_F(RootViewTest, TextsAreDrawnInTheStatesEmojiMode) {
  state.footer.text = "peace \u270C";
  state.emoji_mode.full = false;
  Drawn d = draw_root(state, 40, 10, theme);
  EXPECT_NE(d.row(9).find("peace \u262E"), std::string::npos) << d.row(9);
  state.emoji_mode.full = true;
  d = draw_root(state, 40, 10, theme);
  EXPECT_EQ(d.row(9).find("\u262E"), std::string::npos) << d.row(9);
  EXPECT_NE(d.row(9).find("peace \u270C"), std::string::npos) << d.row(9);
}

// The first two sizes each miss one limit, 19 cells wide and then 5 rows high; 20 by 6 meets both
// exactly.
TEST_F(RootViewTest, PaletteNeedsTwentyBySixCells) {
  state.palette = PaletteState{};
  Drawn d = draw_root(state, 19, 10, theme);
  EXPECT_FALSE(d.hits.palette_areas);
  d = draw_root(state, 40, 5, theme);
  EXPECT_FALSE(d.hits.palette_areas);
  d = draw_root(state, 20, 6, theme);
  EXPECT_TRUE(d.hits.palette_areas);
}

}  // namespace
}  // namespace ovla::app::views

namespace ovla::app::views {
namespace {

TEST(FramePasses, PictureBytesAreNeverRewrittenByTheEmojiPasses) {
  tui::Buffer buffer = tui::Buffer::empty({0, 0, 6, 1});
  buffer.set_string(0, 0, "\u261D", {});  // substituted in the compatible mode
  // The picture's bytes contain the same sign as cell 0 and a flag as well, both of which the
  // passes would change in ordinary text.
  buffer.set_raw({2, 0, 2, 1}, "\u261D\U0001F1F7\U0001F1F4");
  frame_passes(buffer, ui::emoji_mode_compatible);
  EXPECT_NE(buffer.cell({0, 0})->symbol, "\u261D");
  EXPECT_EQ(buffer.cell({2, 0})->symbol, "\u261D\U0001F1F7\U0001F1F4");
  EXPECT_TRUE(buffer.cell({2, 0})->raw);

  // A flag right after another is written as its two letters, the second into the next cell;
  // when that cell holds a picture, the picture stays.
  tui::Buffer flags = tui::Buffer::empty({0, 0, 6, 1});
  // This flag takes cells 0 and 1, so the one in cell 2 follows it directly and is split into D
  // and E. The E would go into cell 3, which holds the picture, so just the D is written.
  flags.cell({0, 0})->symbol = "\U0001F1F7\U0001F1F4";
  flags.cell({2, 0})->symbol = "\U0001F1E9\U0001F1EA";
  flags.cell({3, 0})->symbol = "\x1b_Gpic\x1b\\";
  flags.cell({3, 0})->raw = true;
  frame_passes(flags, ui::emoji_mode_full);
  EXPECT_EQ(flags.cell({2, 0})->symbol, "D");
  EXPECT_EQ(flags.cell({3, 0})->symbol, "\x1b_Gpic\x1b\\");
  EXPECT_TRUE(flags.cell({3, 0})->raw);
}

}  // namespace
}  // namespace ovla::app::views

namespace ovla::app::views {
namespace {

// The passes visit only the rows the buffer may hold something in for them; a frame passed so
// must equal the same frame passed with every row visited.
TEST(FramePasses, SkippingPlainRowsGivesTheFrameOfTheFullWalk) {
  using Write = std::function<void(tui::Buffer&)>;
  // A colour of each kind, so the final comparison also notices a pass that loses or changes a
  // style.
  const tui::Style tinted = tui::Style{}.fg(tui::Colour::rgb(1, 2, 3)).bg(tui::Colour::indexed(4));
  // One write per row, each a different case for the passes: plain text, joined emoji,
  // neighbouring flags, a wide symbol at the edge, a broken one, a preset width. The picture in
  // row 6 is two rows high, so the text of row 7 starts to its right, at cell 5.
  const std::vector<Write> rows = {
      [&](tui::Buffer& b) { b.set_string(0, 0, "│ plain text, box drawing ─ and letters é │", tinted); },
      [&](tui::Buffer& b) { b.set_string(0, 1, "emoji 👍🏽 ✌ ❤️ 👨‍👩‍👧 done", tinted); },
      [](tui::Buffer& b) { b.set_string(0, 2, "flags 🇷🇴🇩🇪 and 🇺🇸", {}); },
      [](tui::Buffer& b) { b.set_string(11, 3, "wide at the end 日本", {}); },
      [](tui::Buffer& b) {
        b.set_string(0, 4, "日本語", {});
        b.cell({1, 4})->symbol = "x";  // the first symbol's second cell taken
      },
      [](tui::Buffer& b) {
        b.set_string(0, 5, "forced 😀", {});
        // Cell 7 is the emoji, after the seven cells of "forced ". Its width is set before the
        // passes run, so they meet a cell that already has one.
        b.cell({7, 5})->forced_width = 1;
      },
      [](tui::Buffer& b) {
        b.set_string(0, 6, "🇷🇴", {});
        b.set_raw({2, 6, 3, 2}, "\x1b_Gpicture\x1b\\");
        b.set_string(5, 7, "\u261D after a picture", {});
      },
      [](tui::Buffer& b) { b.set_string(0, 8, "a narrow emoji ✌ alone", {}); },
      [](tui::Buffer& b) { b.set_string(0, 9, "ascii only", {}); },
  };
  for (std::uint8_t mode : {ui::emoji_mode_full, ui::emoji_mode_compatible, ui::emoji_mode_full_plain}) {
    tui::Buffer skipping = tui::Buffer::empty({0, 0, 30, 10});
    for (const Write& write : rows) write(skipping);
    // Copied before any pass runs, so both buffers start with the same cells and differ just in
    // which rows get visited.
    tui::Buffer walking = skipping;
    (void)walking.content();  // every row rich
    // Makes sure the two walks really differ: if row 0 weren't plain, nothing would be skipped and
    // the comparison would prove little. Box drawing and accented letters still count as plain.
    EXPECT_FALSE(skipping.row_plain(1));
    EXPECT_TRUE(skipping.row_plain(0));
    frame_passes(skipping, mode);
    frame_passes(walking, mode);
    for (std::uint16_t y = 0; y < 10; ++y) {
      // Comparing the text row by row first makes a failure readable; the comparison of contents
      // below then covers what text doesn't show, such as styles and forced widths.
      EXPECT_EQ(tui::row_text(skipping, y), tui::row_text(walking, y)) << "mode " << int(mode);
    }
    // std::as_const picks the const content(), not the mutable one that made every row rich above.
    EXPECT_TRUE(std::as_const(skipping).content() == std::as_const(walking).content()) << "mode " << int(mode);
  }
}

}  // namespace
}  // namespace ovla::app::views
