// Terminal input beyond keys: mouse clicks and the wheel matched against the last frame, and the
// keys of the command palette (section prefixes, going back, search and folder listing).

#include "app/update/tests/harness.hpp"

#include "app/palette/lookup.hpp"

namespace ovla::app::testing {
namespace {

// Presses a button at a cell counted from zero and returns the printed effects. Only the press is
// sent, no release, so what the tests see comes from the press alone.
std::vector<std::string> click(Harness& h, std::uint16_t column, std::uint16_t row,
                               MouseButton button = MouseButton::Left) {
  return h.run(event::Terminal{MouseEvent{MouseKind::Down, button, column, row, 0}});
}

std::vector<std::string> wheel(Harness& h, std::uint16_t column, std::uint16_t row, bool up) {
  return h.run(
      event::Terminal{MouseEvent{up ? MouseKind::ScrollUp : MouseKind::ScrollDown, MouseButton::Left, column, row, 0}});
}

// Fills in by hand what drawing a frame would leave behind, because clicks and wheel steps are
// matched against this memory and nothing is drawn here. A Rect is column, row, width, height: the
// list covers columns 0 to 19, the messages columns 20 to 79 in rows 0 to 7, the input rows 8 and
// 9.
void layout(Harness& h) {
  LayoutMemory& m = h.state.layout_memory;
  m.list = Rect{0, 0, 20, 10};
  m.list_rows = {DrawnListRow{DrawnListRow::Kind::Conversation, h.A},
                 DrawnListRow{DrawnListRow::Kind::Conversation, h.B},
                 DrawnListRow{DrawnListRow::Kind::ViewSwitch, std::nullopt}};
  m.messages = Rect{20, 0, 60, 8};
  // One entry for each screen row from the top of the pane; an empty one belongs to no message.
  // The keys must match the messages the tests load, at 2000 and 2500.
  m.message_rows = {MessageKey{2000, h.alice}, std::nullopt, MessageKey{2500, h.me}};
  m.input = Rect{20, 8, 60, 2};
}

TEST(Mouse, ClicksOnTheListOpenConversationsAndSwitchViews) {
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.alice, 2000), h.message(h.A, h.me, 2500)});
  layout(h);
  EXPECT_TRUE(click(h, 3, 0).empty());  // the open conversation: only the focus moves
  EXPECT_EQ(h.state.focus, Pane::Input);
  const auto opened = click(h, 3, 1);
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened[0], h.expand("LoadMessages conversation={B}"));
  EXPECT_EQ(h.state.open->id, h.B);
  // A scroll other than 0 is needed to see that switching the view starts the new list at its top.
  h.state.list_scroll = 5;
  click(h, 3, 2);
  EXPECT_EQ(h.state.list_view, ListView::Archive);
  EXPECT_EQ(h.state.list_scroll, 0u);
  EXPECT_EQ(h.state.focus, Pane::ConversationList);
  click(h, 3, 7);  // below the rows
  EXPECT_EQ(h.state.focus, Pane::ConversationList);

  // A wheel step is 3 rows: two down give 6, then three up give 3, 0 and again 0, so the last one
  // checks the stop at the top.
  wheel(h, 3, 3, false);
  wheel(h, 3, 3, false);
  EXPECT_EQ(h.state.list_scroll, 6u);
  for (int i = 0; i < 3; ++i) wheel(h, 3, 3, true);
  EXPECT_EQ(h.state.list_scroll, 0u);
  EXPECT_FALSE(h.state.list_reveal);
}

TEST(Mouse, ClicksOnMessagesSelectAndTheRightButtonOpensTheMenu) {
  Harness h;
  h.load();
  h.open_with(h.A, {h.message(h.A, h.alice, 2000), h.message(h.A, h.me, 2500)});
  layout(h);
  click(h, 30, 0);
  EXPECT_EQ(h.state.focus, Pane::Messages);
  EXPECT_EQ(h.state.open->selection, (Selection{{2000, h.alice}, true}));
  click(h, 30, 1);  // between messages: the default selection
  // The default is the newest message, 2500, and not the 2000 chosen by the click before.
  EXPECT_EQ(h.state.open->selection, (Selection{{2500, h.me}, true}));
  click(h, 30, 9);
  EXPECT_EQ(h.state.focus, Pane::Input);
  click(h, 30, 0, MouseButton::Right);
  ASSERT_TRUE(h.state.overlay);
  EXPECT_EQ(std::get<Overlay::MessageMenu>(h.state.overlay->kind).message, (MessageKey{2000, h.alice}));
  click(h, 30, 0);  // closes the menu and does nothing else
  EXPECT_FALSE(h.state.overlay);
  // The selection of 2000 was made by the right click, since the click that closed the menu is
  // used up by closing it.
  EXPECT_EQ(h.state.open->selection, (Selection{{2000, h.alice}, true}));

  // Row 3 has no entry in message_rows: the wheel needs only the pane. The scroll is held as a
  // distance of 3 rows from the newest message.
  wheel(h, 30, 3, true);
  EXPECT_EQ(h.state.open->scroll_anchor, (MessageKey{2500, h.me}));
  EXPECT_EQ(h.state.open->scroll_offset, 3);
  wheel(h, 30, 9, true);  // over the input line as well
  EXPECT_EQ(h.state.open->scroll_offset, 6);
  wheel(h, 30, 3, false);
  EXPECT_EQ(h.state.open->scroll_offset, 3);
}

const Key ctrl_p = Key::character(U'p', modifier::ctrl);

// Reads through the optional palette, so call it only while the palette is open.
PaletteSection::Kind section_of(const Harness& h) { return palette_current_section(*h.state.palette).kind; }

TEST(PaletteKeys, PrefixesOpenSectionsAndBackspaceGoesBack) {
  Harness h;
  h.load();
  h.key(ctrl_p);
  ASSERT_TRUE(h.state.palette);
  h.named(KeyKind::Backspace);  // nothing to pop on the home section
  EXPECT_EQ(section_of(h), PaletteSection::Kind::Home);
  // The "@" is used up by opening the section and "Bo" stays as the query. Two Backspaces empty it
  // and the third goes back to Home.
  h.typed("@Bo");
  EXPECT_EQ(section_of(h), PaletteSection::Kind::Chats);
  EXPECT_EQ(h.state.palette->query.text, "Bo");
  h.named(KeyKind::Backspace);
  h.named(KeyKind::Backspace);
  h.named(KeyKind::Backspace);
  EXPECT_EQ(section_of(h), PaletteSection::Kind::Home);
  EXPECT_TRUE(h.typed("/").empty());
  EXPECT_EQ(section_of(h), PaletteSection::Kind::Search);
  EXPECT_EQ(h.state.palette->query.text, "");
  // A blank query asks for nothing; with "w" the search goes out and keeps its leading space.
  EXPECT_TRUE(h.typed(" ").empty());
  EXPECT_EQ(h.typed("w"), h.lines({R"(SearchMessages scope=none query=" w")"}));
  h.named(KeyKind::Backspace);
  EXPECT_TRUE(h.state.palette->search_hits.empty());
  EXPECT_TRUE(h.key(Key::character(U'r', modifier::ctrl)).empty());  // reset: no settings row
  h.named(KeyKind::Esc);
  EXPECT_FALSE(h.state.palette);

  // "/" and a word typed at once on the home section keep the rest untrimmed.
  h.key(ctrl_p);
  // Set directly, "/ " stays on the home section without being taken as a prefix. Typing "x" makes
  // it "/ x", and only then does the update split it into the search section and " x".
  h.state.palette->query = InputLine{"/ ", 2};
  EXPECT_EQ(h.typed("x"), h.lines({R"(SearchMessages scope=none query=" x")"}));
}

TEST(PaletteKeys, SendFileListsTheFolderAgainOnlyWhenItOrHiddenFilesChange) {
  Harness h;
  h.load();
  // The palette is built by hand with the current section last, so the listing that belongs to
  // opening the section doesn't mix with those checked here.
  PaletteState palette;
  palette.sections = {PaletteSection::of(PaletteSection::Kind::Home),
                      PaletteSection::of(PaletteSection::Kind::SendFile)};
  palette.query = InputLine{"~/docs/", 7};
  h.state.palette = palette;
  // "~/docs/a" still lies in "~/docs/", so nothing is listed. The "/" changes the folder and the
  // "." brings in hidden files. Then ".x" and the first Backspace change neither, while the second
  // Backspace removes the "." and lists again.
  EXPECT_TRUE(h.typed("a").empty());
  EXPECT_EQ(h.typed("/"), h.lines({R"(ListFolder query="~/docs/a/")"}));
  EXPECT_EQ(h.typed("."), h.lines({R"(ListFolder query="~/docs/a/.")"}));
  EXPECT_TRUE(h.typed("x").empty());
  h.named(KeyKind::Backspace);
  EXPECT_EQ(h.named(KeyKind::Backspace), h.lines({R"(ListFolder query="~/docs/a/")"}));
  // The line break becomes a space, as the query is a single line, and the whole paste leads to
  // one listing.
  EXPECT_EQ(h.run(event::Terminal{terminal::Paste{"b\nc/"}}), h.lines({R"(ListFolder query="~/docs/a/b c/")"}));
}

}  // namespace
}  // namespace ovla::app::testing
