/*
 * Checks where overlay boxes land on the screen and what is drawn in them. Placement, box, menu
 * and row text are tested directly, and whole menus go through overlay_view. For those, the tests
 * fill in by hand the hit areas that the panes would have recorded, and the menu finds its message
 * or conversation by key among the recorded rows. A key that isn't there sends the box to the
 * bottom of the area, so the overlay and the hit areas have to name the same thing.
 */
#include "app/views/overlay_frame.hpp"

#include <gtest/gtest.h>

#include "app/ui/emoji/modes.hpp"
#include "app/views/action_menus.hpp"
#include "app/views/tests/view_fixtures.hpp"
#include "app/views/tests/views_b_fixtures.hpp"
#include "platform/tui/buffer_text.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;

// The sender is fixed, so two of these keys are equal exactly when their times are.
MessageKey key_at(std::uint64_t sent_at) { return MessageKey{sent_at, alice}; }

// Message rows of a pane `height` rows high where `key` fills rows first…last.
std::vector<std::optional<MessageKey>> rows_with(std::size_t height, const MessageKey& key, std::size_t first,
                                                 std::size_t last) {
  std::vector<std::optional<MessageKey>> rows(height);
  // `last` is inclusive; the second condition keeps a message that runs past the pane from writing
  // beyond the vector. Rows outside the range stay empty.
  for (std::size_t i = first; i <= last && i < height; ++i) rows[i] = key;
  return rows;
}

// The menu belongs to key_at(5), so a test that wants it beside a message must put that same key
// into message_rows.
Overlay message_menu(std::vector<MessageAction> actions, std::size_t highlighted = 0) {
  return Overlay{Overlay::MessageMenu{highlighted, key_at(5), std::move(actions)}};
}

// Four entries and two borders make the 6-row box that the placement tests below count with.
std::vector<MessageAction> four_actions() {
  return {MessageAction{MessageAction::Reply{}}, MessageAction{MessageAction::React{}},
          MessageAction{MessageAction::CopyText{}}, MessageAction{MessageAction::Info{}}};
}

// The box goes just above the thing if it fits there, else just below, else to the bottom of the
// area. Its width is the larger of wanted and minimum, limited to the area less four, plus 2 for
// the borders; its left edge is one column into the area.
TEST(OverlayPlace, AnchorRule) {
  struct Case {
    const char* name;
    // The area is in screen coordinates, while first and last are rows counted from the area's
    // top.
    tui::Rect area;
    bool found;
    std::uint16_t first, last;
    std::size_t wanted, minimum, height;
    tui::Rect box;
  };
  // In the first case max(19, 20) + 2 gives width 22, and 1 + 10 - 6 puts the top at row 5. In
  // "near the top" nothing fits above row 0, so the box starts at 2 + 2 + 1 = 5. In "thing fills
  // the pane" 3 rows are free above and 2 below, so it ends at the bottom: 2 + 20 - 6 = 16. The
  // last case expects a size of zero, where plain unsigned subtraction would wrap round.
  const Case cases[] = {
      {"short content takes the minimum", {30, 1, 50, 20}, true, 10, 12, 19, 20, 6, {31, 5, 22, 6}},
      {"narrow area limits the width", {0, 0, 23, 20}, true, 10, 10, 10, 20, 6, {1, 4, 21, 6}},
      {"wide content up to the area less four", {0, 0, 40, 20}, true, 10, 10, 100, 20, 6, {1, 4, 38, 6}},
      {"near the top: below the thing", {0, 2, 60, 20}, true, 0, 2, 10, 20, 6, {1, 5, 22, 6}},
      {"thing fills the pane: bottom", {0, 2, 60, 20}, true, 3, 17, 10, 20, 6, {1, 16, 22, 6}},
      {"not found: bottom", {0, 2, 60, 20}, false, 0, 0, 10, 20, 6, {1, 16, 22, 6}},
      {"taller than the area", {0, 2, 60, 4}, true, 1, 1, 10, 20, 9, {1, 2, 22, 4}},
      {"no room at all", {5, 5, 1, 0}, false, 0, 0, 10, 20, 6, {6, 5, 0, 0}},
  };
  for (const Case& c : cases) {
    const OverlayAnchor anchor{c.found, c.first, c.last, c.area};
    EXPECT_EQ(overlay_place(anchor, c.wanted, c.minimum, c.height), c.box) << c.name;
  }
}

TEST(OverlayBox, DrawsBordersAndSanitisedTitle) {
  auto buffer = tui::Buffer::empty({0, 0, 14, 3});
  // The row of x shows both effects: the box clears its inside, and the cells beside it at columns
  // 0 and 13 stay as they were.
  buffer.set_string(0, 1, "xxxxxxxxxxxxxx", {});
  const theme::Theme theme = named_theme();
  const tui::Rect inner = overlay_box(buffer, {1, 0, 12, 3}, "a\x1b[2Jb", theme, ui::emoji_mode_full);
  // The returned rectangle is the box without its borders, where the caller draws the content.
  EXPECT_EQ(inner, (tui::Rect{2, 1, 10, 1}));
  EXPECT_TRUE(region_is(buffer, buffer.area(), {" ╭ a\uFFFD[2Jb ──╮ ", "x│          │x", " ╰──────────╯ "}));
  // The bold title run covers 8 cells, columns 2 to 9: six characters with a blank on each side.
  EXPECT_EQ(tui::style_runs(buffer, 0),
            "0-0 default | 1-1 fg=cyan bg=blue | 2-9 fg=yellow bg=blue +bold | 10-12 fg=cyan bg=blue | 13-13 default");
}

TEST(MenuBox, MessageMenuAboveItsMessageAt80x24) {
  const theme::Theme theme = named_theme();
  const ViewContext context = context_at(theme);
  AppState state = base_state();
  state.overlay = message_menu(four_actions());
  HitAreas hits;
  hits.message_area = tui::Rect{30, 1, 50, 20};
  hits.message_rows = rows_with(20, key_at(5), 10, 12);
  // The message fills screen rows 11 to 13, as the area starts at row 1, so the 6-row menu takes
  // rows 5 to 10 and ends right above it.
  auto buffer = tui::Buffer::empty({0, 0, 80, 24});
  overlay_view(buffer, buffer.area(), state, context, hits);
  EXPECT_TRUE(region_is(buffer, {31, 5, 22, 6},
                        {
                            "╭ Message ───────────╮",
                            "│ › Reply          r │",
                            "│   React…         + │",
                            "│   Copy text      y │",
                            "│   Message info   i │",
                            "╰────────────────────╯",
                        }));
  // The highlight spans the whole inside of the box, blanks included. The hint's run starts one
  // cell before its letter, so the label is 35-48 and the hint 49-50.
  EXPECT_EQ(tui::style_runs(buffer, 6),
            "0-30 default | 31-31 fg=cyan bg=blue | 32-34 fg=yellow bg=magenta +bold | 35-48 fg=white bg=magenta "
            "+bold | 49-50 fg=gray bg=magenta +bold | 51-51 fg=white bg=magenta +bold | 52-52 fg=cyan bg=blue | "
            "53-79 default");
  EXPECT_EQ(tui::style_runs(buffer, 7),
            "0-30 default | 31-31 fg=cyan bg=blue | 32-34 fg=yellow bg=blue | 35-48 fg=white bg=blue | 49-50 "
            "fg=gray bg=blue | 51-51 fg=white bg=blue | 52-52 fg=cyan bg=blue | 53-79 default");
  // Nothing outside the box.
  EXPECT_EQ(trimmed(tui::row_text(buffer, 4)), "");
  EXPECT_EQ(trimmed(tui::row_text(buffer, 11)), "");
}

TEST(MenuBox, MessageMenuBelowItsMessageAt250x70WithTerminalPalette) {
  const theme::Theme theme = palette_theme();
  const ViewContext context = context_at(theme);
  AppState state = base_state();
  state.overlay = message_menu(four_actions(), 1);
  HitAreas hits;
  hits.message_area = tui::Rect{30, 1, 220, 66};
  // The message is at the very top, on screen rows 1 to 3, so the menu has to open below it at row
  // 4. Despite the wide area the box keeps its 22 columns.
  hits.message_rows = rows_with(66, key_at(5), 0, 2);
  auto buffer = tui::Buffer::empty({0, 0, 250, 70});
  overlay_view(buffer, buffer.area(), state, context, hits);
  EXPECT_TRUE(region_is(buffer, {31, 4, 22, 6},
                        {
                            "╭ Message ───────────╮",
                            "│   Reply          r │",
                            "│ › React…         + │",
                            "│   Copy text      y │",
                            "│   Message info   i │",
                            "╰────────────────────╯",
                        }));
  // Reversed instead of a background; hints dim.
  EXPECT_EQ(tui::style_runs(buffer, 6),
            "0-30 default | 31-31 fg=cyan bg=blue | 32-34 fg=yellow bg=blue +bold,reversed | 35-48 fg=white bg=blue "
            "+bold,reversed | 49-50 fg=gray bg=blue +bold,dim,reversed | 51-51 fg=white bg=blue +bold,reversed | "
            "52-52 fg=cyan bg=blue | 53-249 default");
  EXPECT_EQ(tui::style_runs(buffer, 5),
            "0-30 default | 31-31 fg=cyan bg=blue | 32-34 fg=yellow bg=blue | 35-48 fg=white bg=blue | 49-50 "
            "fg=gray bg=blue +dim | 51-51 fg=white bg=blue | 52-52 fg=cyan bg=blue | 53-249 default");
}

TEST(MenuBox, LongLabelsAreCutAndHintsKeepTheirPlace) {
  const theme::Theme theme = named_theme();
  const ViewContext context = context_at(theme);
  AppState state = base_state();
  // The link's label is too long for the box and ends in a line feed, which must not break the
  // row. Inside the 30 cells, 3 go to the marker, 24 to the label and 3 to the hint with its
  // blanks, so the label is cut while "o" stays in its column.
  state.overlay =
      message_menu({MessageAction{MessageAction::OpenLink{"https://example.org/a/very/long/path\n"}},
                    MessageAction{MessageAction::CopyPath{1, "photo.jpg"}}, MessageAction{MessageAction::Retry{}}},
                   7);  // past the end: nothing highlighted
  HitAreas hits;
  // No message rows are recorded, so the message isn't found and the 5-row menu sits at the
  // bottom, from row 5.
  hits.message_area = tui::Rect{0, 0, 34, 10};
  auto buffer = tui::Buffer::empty({0, 0, 34, 10});
  overlay_view(buffer, buffer.area(), state, context, hits);
  EXPECT_TRUE(region_is(buffer, {1, 5, 32, 5},
                        {
                            "╭ Message ─────────────────────╮",
                            "│   Open https://example.or… o │",
                            "│   Copy path of photo.jpg     │",
                            "│   Retry sending              │",
                            "╰──────────────────────────────╯",
                        }));
  // Magenta is this theme's highlight background, so its absence shows that an index past the end
  // marks no entry.
  EXPECT_EQ(tui::style_runs(buffer, 6).find("magenta"), std::string::npos);
}

TEST(MenuBox, EmptyAndOverfullMenus) {
  const theme::Theme theme = named_theme();
  auto buffer = tui::Buffer::empty({0, 0, 30, 6});
  // Without entries the box is its two borders at the minimum width of 22, at the bottom of the
  // area.
  menu_box(buffer, OverlayAnchor{false, 0, 0, {0, 0, 30, 6}}, "Message", {}, 0, theme, ui::emoji_mode_full);
  EXPECT_EQ(region_rows(buffer, {1, 4, 22, 2}),
            (std::vector<std::string>{"╭ Message ───────────╮", "╰────────────────────╯"}));

  auto small = tui::Buffer::empty({0, 0, 30, 4});
  // In 4 rows there is room for two entries and the rest are cut off. The box is still 23 columns
  // wide, as wide as the full Mute menu in the next test, so entries that don't show count for the
  // width as well.
  std::vector<MenuRow> rows = mute_menu_rows();
  menu_box(small, OverlayAnchor{false, 0, 0, {0, 0, 30, 4}}, "Mute", rows, 0, theme, ui::emoji_mode_full);
  EXPECT_TRUE(region_is(small, {1, 0, 23, 4},
                        {
                            "╭ Mute ───────────────╮",
                            "│ › 1 hour          1 │",
                            "│   8 hours         2 │",
                            "╰─────────────────────╯",
                        }));
}

TEST(MenuBox, ConversationAndMuteMenusFollowTheListRow) {
  const theme::Theme theme = named_theme();
  const ViewContext context = context_at(theme);
  AppState state = base_state();
  HitAreas hits;
  hits.conversation_list_area = tui::Rect{1, 1, 28, 20};
  // One target per list row, counted from the top of the list area; a default target stands for a
  // row without this conversation.
  hits.conversation_list_targets.resize(20);
  hits.conversation_list_targets[18] = ListTarget{ListTarget::Kind::Conversation, chat};
  hits.message_area = tui::Rect{30, 1, 50, 20};
  // The flag on AllowlistMode chooses between "on" and "off" in the label.
  state.overlay = Overlay{Overlay::ConversationMenu{
      chat,
      0,
      {ConversationCommand{ConversationCommand::Kind::Unpin}, ConversationCommand{ConversationCommand::Kind::Mute},
       ConversationCommand{ConversationCommand::Kind::AllowlistMode, true},
       ConversationCommand{ConversationCommand::Kind::SetNickname}}}};
  auto buffer = tui::Buffer::empty({0, 0, 80, 24});
  overlay_view(buffer, buffer.area(), state, context, hits);
  // Row 18 of the list is screen row 19: the six-row menu ends just above it and may reach past
  // the list into the messages pane.
  EXPECT_TRUE(region_is(buffer, {2, 13, 32, 6},
                        {
                            "╭ Conversation ────────────────╮",
                            "│ › Unpin                    p │",
                            "│   Mute…                    m │",
                            "│   Turn allowlist mode on   L │",
                            "│   Set a nickname…            │",
                            "╰──────────────────────────────╯",
                        }));

  // Near the top of the list: below the row.
  hits.conversation_list_targets.assign(20, ListTarget{});
  // Index 1 is screen row 2, with a single list row above it, so the menu opens at row 3. The
  // assign before it also removes the target at row 18, which would otherwise name the same
  // conversation twice.
  hits.conversation_list_targets[1] = ListTarget{ListTarget::Kind::Conversation, chat};
  state.overlay = Overlay{Overlay::MutePicker{chat, 4}};
  // A new buffer for each drawing, because the menu drawn before would still be in the old one.
  buffer = tui::Buffer::empty({0, 0, 80, 24});
  overlay_view(buffer, buffer.area(), state, context, hits);
  EXPECT_TRUE(region_is(buffer, {2, 3, 23, 7},
                        {
                            "╭ Mute ───────────────╮",
                            "│   1 hour          1 │",
                            "│   8 hours         2 │",
                            "│   1 day           3 │",
                            "│   1 week          4 │",
                            "│ › Until unmuted   5 │",
                            "╰─────────────────────╯",
                        }));

  // The list hidden: bottom-left of the messages pane.
  hits.conversation_list_area.reset();
  // The targets describe rows of the list area, so they are emptied together with it.
  hits.conversation_list_targets.clear();
  buffer = tui::Buffer::empty({0, 0, 80, 24});
  overlay_view(buffer, buffer.area(), state, context, hits);
  // The bottom of the messages area is row 21, and the 7-row menu therefore starts at row 14. Its
  // top border is enough to show the place.
  EXPECT_TRUE(region_is(buffer, {31, 14, 23, 1}, {"╭ Mute ───────────────╮"}));

  // Neither drawn: nothing.
  hits.message_area.reset();
  buffer = tui::Buffer::empty({0, 0, 80, 24});
  overlay_view(buffer, buffer.area(), state, context, hits);
  EXPECT_EQ(tui::frame_text(buffer).find("Mute"), std::string::npos);
}

TEST(MenuBox, TheTimerPickerNamesItsConversation) {
  const theme::Theme theme = named_theme();
  AppState state = base_state();
  HitAreas hits;
  hits.conversation_list_area = tui::Rect{1, 1, 28, 20};
  hits.conversation_list_targets.assign(20, ListTarget{});
  hits.conversation_list_targets[1] = ListTarget{ListTarget::Kind::Conversation, chat};
  // This picker's title carries the conversation's name, unlike the Mute menu's. The list row is
  // screen row 2, so the title is expected on row 3.
  state.overlay = Overlay{Overlay::DisappearingPicker{chat, 0}};
  auto buffer = tui::Buffer::empty({0, 0, 80, 24});
  overlay_view(buffer, buffer.area(), state, context_at(theme), hits);
  EXPECT_TRUE(tui::row_text(buffer, 3).find("╭ Disappearing · Alice ─") != std::string::npos)
      << tui::row_text(buffer, 3);
}

TEST(MenuRows, LabelsAndKeysOfEveryEntry) {
  using A = MessageAction;
  // Several entries share a key: "x" plays and stops, "v" views and opens. The last two have an
  // empty key and so show no hint. The number passed with a file name doesn't appear in the label.
  const std::vector<std::pair<MessageAction, MenuRow>> messages = {
      {A{A::Reply{}}, {"Reply", "r"}},
      {A{A::React{}}, {"React…", "+"}},
      {A{A::CopyText{}}, {"Copy text", "y"}},
      {A{A::Forward{}}, {"Forward…", "f"}},
      {A{A::Info{}}, {"Message info", "i"}},
      {A{A::Edit{}}, {"Edit message", "e"}},
      {A{A::Delete{}}, {"Delete for everyone", "D"}},
      {A{A::OpenLink{"x.org"}}, {"Open x.org", "o"}},
      {A{A::Play{}}, {"Play voice note", "x"}},
      {A{A::Stop{}}, {"Stop voice note", "x"}},
      {A{A::Transcribe{}}, {"Transcribe voice note", "t"}},
      {A{A::Download{0, "a.pdf"}}, {"Download a.pdf", "d"}},
      {A{A::View{0, "a.png"}}, {"View a.png", "v"}},
      {A{A::Open{0, "a.pdf"}}, {"Open a.pdf with system viewer", "v"}},
      {A{A::Save{0, "voice note"}}, {"Save voice note to Downloads", "s"}},
      {A{A::CopyPath{0, "a.pdf"}}, {"Copy path of a.pdf", ""}},
      {A{A::Retry{}}, {"Retry sending", ""}},
  };
  for (const auto& [action, row] : messages) EXPECT_EQ(message_action_row(action), row);

  using K = ConversationCommand::Kind;
  EXPECT_EQ(conversation_command_row({K::AllowlistMode, false}), (MenuRow{"Turn allowlist mode off", "L"}));
  EXPECT_EQ(conversation_command_row({K::EveryMessage}), (MenuRow{"Notify for every message", "@"}));
  EXPECT_EQ(conversation_command_row({K::DisallowRemoteTranscription}), (MenuRow{"Disallow remote transcription", ""}));
  EXPECT_EQ(align_right("ab", 5), "   ab");
  // Text longer than the width comes back uncut, so a caller that needs it to fit has to cut it
  // first.
  EXPECT_EQ(align_right("abcdef", 5), "abcdef");
  // Marker 3, label 6, blank 1, key 1, blank 1. The width is in cells: "…" counts as 1 although it
  // takes three bytes in UTF-8.
  EXPECT_EQ(choice_width("React…", "+"), 12u);  // " › React… + "
  EXPECT_EQ(choice_width("Allow", "1"), 11u);
}

TEST(MenuBox, EntriesAreSanitised) {
  const theme::Theme theme = named_theme();
  // A file name can hold control characters: ESC becomes U+FFFD and the tab a blank. The row is
  // filled to exactly 40 cells: 3 in place of the marker, 29 of label, 6 blanks, the key and a
  // last blank.
  const tui::Line line =
      menu_line(MenuRow{"Save a\x1b[2J\tb.png to Downloads", "s"}, 40, false, theme, ui::emoji_mode_full);
  // The line is split into spans by style, so they are joined before comparing the text.
  std::string text;
  for (const tui::Span& span : line.spans) text += span.content;
  EXPECT_EQ(text, "   Save a\uFFFD[2J b.png to Downloads      s ");
}

TEST(OverlayView, MessageOverlaysNeedTheMessagesArea) {
  const theme::Theme theme = named_theme();
  const ViewContext context = context_at(theme);
  AppState state = base_state();
  state.overlay = message_menu(four_actions());
  // With no area recorded there is nowhere to place the menu, even though the overlay is set; the
  // text must equal that of a blank buffer.
  HitAreas hits;
  auto buffer = tui::Buffer::empty({0, 0, 40, 10});
  overlay_view(buffer, buffer.area(), state, context, hits);
  EXPECT_EQ(tui::frame_text(buffer), tui::frame_text(tui::Buffer::empty({0, 0, 40, 10})));
}

}  // namespace
}  // namespace ovla::app::views
