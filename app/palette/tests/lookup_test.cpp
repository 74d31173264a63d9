/*
 * Checks the palette lookup through its public functions: filtering and ranking, grouping under
 * headers, sections that ignore the query, moving the selection, the preview, and equality of
 * paths and sections. The helpers build small entry lists and open a state through
 * palette_refilter, so each case starts from rows that have been filtered. Most checks compare the
 * titles of the resulting rows in order, together with the selected row number.
 */
#include "app/palette/lookup.hpp"

#include <gtest/gtest.h>

#include "app/input/input_line.hpp"

namespace ovla::app {
namespace {

using Kind = PaletteSection::Kind;

// The default payload makes a plain row: selectable, not a header and without a preview.
PaletteEntry entry(std::string title, PalettePayload payload = {PalettePayload::Info{}}) {
  PaletteEntry e;
  e.title = std::move(title);
  e.payload = std::move(payload);
  return e;
}
PaletteEntry header(std::string title) { return entry(std::move(title), {PalettePayload::Header{}}); }
PaletteEntry theme(std::string name) { return entry(name, {PalettePayload::SetTheme{name}}); }

// Home always lies at the bottom of the stack and is not pushed a second time when it is itself
// the section asked for.
PaletteState open(Kind kind, std::vector<PaletteEntry> entries, std::string_view query = "") {
  PaletteState state;
  std::vector<PaletteSection> sections{PaletteSection::of(Kind::Home)};
  if (kind != Kind::Home) sections.push_back(PaletteSection::of(kind));
  palette_refilter(state, std::move(sections), std::move(entries), query, std::nullopt);
  return state;
}

// Follows each row back to its entry, so a comparison covers both which entries are listed and
// their order.
std::vector<std::string> titles(const PaletteState& state) {
  std::vector<std::string> out;
  for (const PaletteMatch& m : state.matches) out.push_back(state.entries[m.entry].title);
  return out;
}

TEST(PaletteFilter, RankedRows) {
  struct Case {
    std::string query;
    std::vector<std::string> rows;
  };
  // The last label starts in lower case on purpose: "Open" must leave it out, while the lower-case
  // queries ignore case.
  const std::vector<std::string> labels{"Open chat", "Copy message", "Reply", "Open link", "open attachment"};
  const Case cases[] = {
      {"", labels},  // every entry, builder order
      {"   ", labels},
      {"!", labels},  // all atoms empty
      {"^", labels},
      {"open link", {"Open link"}},  // both atoms required
      {"open\\ l", {"Open link"}},   // one atom with a space
      {"!open", {"Copy message", "Reply"}},
      {"^re", {"Reply"}},
      {"ge$", {"Copy message"}},
      {"'chat", {"Open chat"}},
      {"Open", {"Open chat", "Open link"}},  // upper case: exact case
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    std::vector<PaletteEntry> entries;
    for (const std::string& l : labels) entries.push_back(entry(l));
    const PaletteState state = open(Kind::Commands, std::move(entries), c.query);
    EXPECT_EQ(titles(state), c.rows) << "query '" << c.query << "'";
    // Holds for the query without any rows too, where the selection rests at 0 with nothing under
    // it.
    EXPECT_EQ(state.selected, 0u);
  }
}

// The palette keeps its titles prepared from one keystroke to the next; entries replaced or
// edited in between are matched by their new titles, never by what was prepared before.
TEST(PaletteFilter, NewTitlesAreMatchedAfresh) {
  PaletteState state = open(Kind::Commands, {entry("alpha"), entry("beta"), entry("Gamma")}, "a");
  EXPECT_EQ(titles(state), (std::vector<std::string>{"alpha", "beta", "Gamma"}));
  // Passing the state's own sections is fine because that parameter is taken by value and copied
  // before the state changes.
  palette_refilter(state, state.sections, {entry("delta"), entry("zeta")}, "ta", std::nullopt);
  EXPECT_EQ(titles(state), (std::vector<std::string>{"delta", "zeta"}));
  // The number of entries stays the same here, so only the comparison of title texts can reveal
  // the edit. Neither new title contains a "t" followed by an "a", so stale titles would show up
  // as rows.
  state.entries[0].title = "Ångström";
  state.entries[1].title = "omega";
  fuzzy_filter(state);  // the same query, the titles changed in place
  EXPECT_TRUE(titles(state).empty());
  state.entries.push_back(entry("tablet"));
  state.query = InputLine{};
  input_insert_text(state.query, "ang");
  fuzzy_filter(state);
  ASSERT_EQ(titles(state), (std::vector<std::string>{"Ångström"}));
  // Positions count characters, not bytes: "Å" takes two bytes in UTF-8, yet "n" is at 1. The
  // plain "a" of the query also finds the accented capital.
  EXPECT_EQ(state.matches[0].positions, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(PaletteFilter, ScoresOrderTiesKeepBuilderOrderRecencyCounts) {
  // A word-start match outranks a scattered one; equal scores keep builder order.
  PaletteState state = open(Kind::Commands, {entry("magic"), entry("go copy"), entry("go copy")}, "gc");
  // "magic" is entry 0 and has its "g" and "c" inside the word, so it drops to the last row behind
  // the two equal titles, whose letters at 0 and 3 both start words.
  EXPECT_EQ(state.matches[0].entry, 1u);
  EXPECT_EQ(state.matches[1].entry, 2u);
  EXPECT_EQ(state.matches[2].entry, 0u);
  EXPECT_EQ(state.matches[0].positions, (std::vector<std::uint32_t>{0, 3}));

  // The most recent entry gains 30 over an otherwise equal one.
  std::vector<PaletteEntry> entries{entry("reply"), entry("reply")};
  // Rank 0 is worth 3 * (10 - 0) = 30 points, which lifts the second of two identical titles above
  // the first.
  entries[1].recent = 0;
  state = open(Kind::Commands, std::move(entries), "rep");
  EXPECT_EQ(state.matches[0].entry, 1u);
  // With no query there is no bonus: builder order.
  entries = {entry("reply"), entry("reply")};
  entries[1].recent = 0;
  state = open(Kind::Commands, std::move(entries), "");
  EXPECT_EQ(state.matches[0].entry, 0u);
}

TEST(PaletteFilter, GroupedRowsKeepHeaders) {
  const auto entries = [] {
    std::vector<PaletteEntry> e{header("Appearance"), entry("Colours"),    entry("Emoji"), header("Messages"),
                                entry("Layout"),      entry("Timestamps"), header("Empty")};
    // With "Colours" disabled, the first row that can be selected is row 2, after the header and
    // the disabled entry. The "Empty" header has no entries and must not be listed.
    e[1].disabled = true;
    return e;
  };
  PaletteState state = open(Kind::Settings, entries());
  EXPECT_EQ(titles(state),
            (std::vector<std::string>{"Appearance", "Colours", "Emoji", "Messages", "Layout", "Timestamps"}));
  EXPECT_EQ(state.selected, 2u);  // the first entry not disabled

  state = open(Kind::Settings, entries(), "time");
  // The header does not match "time" itself; it is listed because an entry of its group does, and
  // the selection goes to that entry in row 1.
  EXPECT_EQ(titles(state), (std::vector<std::string>{"Messages", "Timestamps"}));
  EXPECT_EQ(state.selected, 1u);

  // A query matching the header keeps its whole group.
  state = open(Kind::Settings, entries(), "appear");
  EXPECT_EQ(titles(state), (std::vector<std::string>{"Appearance", "Colours", "Emoji"}));
  // "Colours" is listed on the strength of its header alone, so none of its own letters are
  // marked.
  EXPECT_TRUE(state.matches[1].positions.empty());
  EXPECT_EQ(state.selected, 2u);

  state = open(Kind::Settings, entries(), "qqq");
  EXPECT_TRUE(state.matches.empty());
  EXPECT_EQ(state.selected, 0u);
  EXPECT_EQ(palette_selected_entry(state), nullptr);
}

TEST(PaletteFilter, SectionsThatDoNotFilter) {
  for (Kind kind : {Kind::Search, Kind::Nickname, Kind::CustomValue}) {
    // The query "zzz" matches none of these titles, so all three rows can appear only if it is
    // ignored. Search then starts on row 1, the first message hit, and the other kinds on row 0.
    PaletteState state = open(kind,
                              {entry("Search all"), entry("hit", {PalettePayload::JumpToMessage{}}),
                               entry("another", {PalettePayload::JumpToMessage{}})},
                              "zzz");
    EXPECT_EQ(state.matches.size(), 3u);
    EXPECT_EQ(state.selected, kind == Kind::Search ? 1u : 0u);
  }
  // Send a file filters by the name after the last "/".
  const auto files = [] { return std::vector<PaletteEntry>{entry("notes.txt"), entry("photo.jpg")}; };
  EXPECT_EQ(titles(open(Kind::SendFile, files(), "~/docs/")).size(), 2u);
  EXPECT_EQ(titles(open(Kind::SendFile, files(), "~/docs/pho")), (std::vector<std::string>{"photo.jpg"}));
  EXPECT_EQ(titles(open(Kind::SendFile, files(), "note")), (std::vector<std::string>{"notes.txt"}));
}

// The rows are 0 header A, 1 a1, 2 a2, 3 header B, 4 b1 and 5 b2, the last one disabled, so only
// 1, 2 and 4 can be selected.
TEST(PaletteSelection, MovesWrapSkipAndScroll) {
  std::vector<PaletteEntry> entries{header("A"), entry("a1"), entry("a2"), header("B"), entry("b1"), entry("b2")};
  entries[5].disabled = true;
  PaletteState state = open(Kind::Settings, std::move(entries));
  ASSERT_EQ(state.selected, 1u);
  palette_move_selection(state, 1, 10);
  EXPECT_EQ(state.selected, 2u);
  palette_move_selection(state, 1, 10);  // over header B
  EXPECT_EQ(state.selected, 4u);
  palette_move_selection(state, 1, 10);  // b2 disabled; wraps over header A
  EXPECT_EQ(state.selected, 1u);
  palette_move_selection(state, -1, 10);  // back from the first wraps to the last selectable
  EXPECT_EQ(state.selected, 4u);
  // From row 4 the step is cut to row 5, which is disabled with nothing after it, so the search
  // turns back to row 4.
  palette_move_selection(state, 10, 10);  // a page from near the end: the last selectable row
  EXPECT_EQ(state.selected, 4u);
  // The step is cut to row 0, a header, and the search downwards finds row 1.
  palette_move_selection(state, -10, 10);
  EXPECT_EQ(state.selected, 1u);

  PaletteState empty = open(Kind::Commands, {});
  palette_move_selection(empty, 1, 10);
  EXPECT_EQ(empty.selected, 0u);

  std::vector<PaletteEntry> many;
  for (int i = 0; i < 20; ++i) many.push_back(entry("row " + std::to_string(i)));
  state = open(Kind::Commands, std::move(many));
  palette_move_selection(state, 12, 10);
  EXPECT_EQ(state.selected, 12u);
  // Row 12 must be the last of 10 visible rows: 12 - 10 + 1 = 3.
  EXPECT_EQ(state.scroll, 3u);
  // Moving back to row 2 passes the top of the window at 3, so the scroll follows to 2.
  palette_move_selection(state, -10, 10);
  EXPECT_EQ(state.selected, 2u);
  EXPECT_EQ(state.scroll, 2u);
}

TEST(PaletteSelection, KeepTargetAndPreview) {
  PaletteState state;
  palette_refilter(state, {PaletteSection::of(Kind::Home), PaletteSection::of(Kind::Themes)},
                   {theme("nord"), theme("dracula"), theme("gruvbox")}, "",
                   PalettePayload{PalettePayload::SetTheme{"gruvbox"}});
  EXPECT_EQ(state.selected, 2u);
  EXPECT_EQ(state.preview, std::optional<PalettePreview>(std::string("gruvbox")));
  // The kept theme is in the last row, so one step wraps to the first and the preview must follow.
  palette_move_selection(state, 1, 5);
  EXPECT_EQ(state.preview, std::optional<PalettePreview>(std::string("nord")));

  // A kept target that no row has leaves the filter's selection.
  palette_refilter(state, {PaletteSection::of(Kind::Themes)}, {theme("nord"), theme("dracula")}, "",
                   PalettePayload{PalettePayload::SetTheme{"missing"}});
  EXPECT_EQ(state.selected, 0u);

  // Setting values preview only for the live settings.
  const SettingChoice compact{SettingChoice::Kind::Density, std::uint8_t{1}};
  PaletteSection density = PaletteSection::of(Kind::SettingValues);
  // Row 6 is among the previewed settings and row 9 below is not. Both use the same choice, which
  // shows that the row number alone makes the difference.
  density.row = 6;
  palette_refilter(state, {PaletteSection::of(Kind::Home), density},
                   {entry("Compact", {PalettePayload::SetValue{compact}})}, "", std::nullopt);
  EXPECT_EQ(state.preview, std::optional<PalettePreview>(compact));
  PaletteSection bell = PaletteSection::of(Kind::SettingValues);
  bell.row = 9;
  palette_refilter(state, {PaletteSection::of(Kind::Home), bell}, {entry("On", {PalettePayload::SetValue{compact}})},
                   "", std::nullopt);
  EXPECT_FALSE(state.preview);
  palette_refilter(state, {}, {theme("nord")}, "", std::nullopt);  // empty stack: Home
  EXPECT_EQ(state.sections.size(), 1u);
  // The entry carries a theme, but Home is the current section, and a theme is previewed only in
  // Themes.
  EXPECT_FALSE(state.preview);
}

TEST(PaletteEquality, PathsAndSections) {
  EXPECT_TRUE(path_eq("/tmp/a/", "/tmp//a"));
  EXPECT_TRUE(path_eq("/tmp/./a", "/tmp/a"));
  EXPECT_TRUE(path_eq("./a", "./a/"));
  // A leading "." counts as a component, so these differ although they would name the same file.
  EXPECT_FALSE(path_eq("./a", "a"));
  EXPECT_FALSE(path_eq("/a", "a"));
  EXPECT_FALSE(path_eq("/tmp/A", "/tmp/a"));
  EXPECT_TRUE(palette_entry_eq({PalettePayload::PickFile{"/tmp/a/"}}, {PalettePayload::PickFile{"/tmp//a"}}));
  // The texts are equal but the payload kinds are not, so the path comparison does not apply.
  EXPECT_FALSE(palette_entry_eq({PalettePayload::PickFile{"/a"}}, {PalettePayload::FillQuery{"/a"}}));

  PaletteSection a = PaletteSection::of(Kind::Themes);
  PaletteSection b = PaletteSection::of(Kind::Themes);
  b.row = 3;  // not carried by Themes
  EXPECT_TRUE(palette_section_eq(a, b));
  // The same difference in row that Themes ignored now counts, because CustomValue carries its
  // row.
  a.kind = b.kind = Kind::CustomValue;
  EXPECT_FALSE(palette_section_eq(a, b));
}

}  // namespace
}  // namespace ovla::app
