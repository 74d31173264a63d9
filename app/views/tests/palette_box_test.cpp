/*
 * Draws the command palette into an off-screen buffer and compares its text, styles, cursor and
 * hit areas with expected values. A test builds a PaletteState by hand, or through
 * palette_refilter where the matching itself matters, puts it in an AppState and hands that to
 * draw, which runs palette_box and returns what it left behind. A hand-built palette needs matches
 * as well as entries, since a match names its entry by index. On a screen of 24 rows the box
 * starts at row 3, so the query is on row 4, the rule on row 5, and notes or entries begin at row
 * 6.
 */
#include "app/views/palette_box.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

#include "app/palette/lookup.hpp"
#include "app/state/lookups.hpp"
#include "app/ui/emoji/modes.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/views/tests/view_fixtures.hpp"
#include "app/views/tests/views_b_fixtures.hpp"
#include "platform/text/segments.hpp"
#include "platform/text/utf8.hpp"
#include "platform/tui/buffer_text.hpp"

namespace ovla::app::views {
namespace {

using namespace testing;
using Kind = PaletteSection::Kind;

// Fields not passed here, such as group, changed, disabled and current, keep their defaults; a
// test that needs them sets them on the returned entry before pushing it.
PaletteEntry entry(std::string title, PalettePayload payload, std::string detail = "") {
  PaletteEntry e;
  e.title = std::move(title);
  e.payload = std::move(payload);
  e.detail = std::move(detail);
  return e;
}

// Rows with this payload are drawn with a trailing ›, as Settings and Colours are below.
PalettePayload open_page(Kind kind) { return {PalettePayload::OpenSection{PaletteSection::of(kind)}}; }

// Every entry matched in order, no positions.
void match_all(PaletteState& palette) {
  palette.matches.clear();
  // A match holds the highlighted positions and the index of its entry, so row n shows entry n.
  // Call this after the last entry is pushed, or later entries have no match, and set positions
  // afterwards, because the clear drops earlier ones.
  for (std::size_t i = 0; i < palette.entries.size(); ++i) palette.matches.push_back({{}, i});
}

// What one draw leaves behind; the cursor stays empty if the box placed none.
struct PaletteFrame {
  tui::Buffer buffer;
  std::optional<tui::Position> cursor;
  HitAreas hits;
};

PaletteFrame draw(const AppState& state, const theme::Theme& theme, tui::Rect area) {
  // The result exists before the frame because the frame draws into its buffer. The frame holds
  // the cursor, so it is copied out before the frame goes away.
  PaletteFrame out{tui::Buffer::empty(area), std::nullopt, {}};
  tui::Frame frame(out.buffer);
  palette_box(frame, state, context_at(theme), out.hits);
  out.cursor = frame.cursor_position();
  return out;
}

// Titles carry their index, so the text of a row tells which entry the list window has reached.
AppState many_results(std::size_t count) {
  AppState state = base_state();
  PaletteState palette;
  for (std::size_t i = 0; i < count; ++i) {
    palette.entries.push_back(entry("Entry " + std::to_string(i), {PalettePayload::Info{}}));
  }
  match_all(palette);
  state.palette = std::move(palette);
  return state;
}

TEST(PaletteBox, PlaceAndSizeAt80x24And40Columns) {
  AppState state = many_results(100);
  // Row 12 lies beyond the nine rows the list can show, which forces it to scroll.
  state.palette->selected = 12;
  const theme::Theme theme = named_theme();
  const PaletteFrame at80 = draw(state, theme, {0, 0, 80, 24});
  ASSERT_TRUE(at80.hits.palette_areas);
  // Four of the 13 rows are fixed: top border, query, rule and bottom border. The other nine are
  // the list, from row 3 + 3 = 6 to row 14.
  EXPECT_EQ(at80.hits.palette_areas->box, (tui::Rect{2, 3, 76, 13}));
  EXPECT_EQ(at80.hits.palette_areas->list, (tui::Rect{3, 6, 74, 9}));
  // The selection (row 12) is kept on screen: the window starts at 12 + 1 - 9.
  EXPECT_EQ(at80.hits.palette_areas->first_row, 4u);
  EXPECT_TRUE(tui::row_text(at80.buffer, 6).starts_with("  │   Entry 4")) << tui::row_text(at80.buffer, 6);
  EXPECT_TRUE(tui::row_text(at80.buffer, 14).starts_with("  │▌  Entry 12")) << tui::row_text(at80.buffer, 14);
  // Border, blank, › and blank take columns 2 to 5, so an empty query puts the cursor at column 6.
  EXPECT_EQ(at80.cursor, (tui::Position{6, 4}));

  const PaletteFrame at40 = draw(state, theme, {0, 0, 40, 24});
  // The width is the screen less two columns on either side, 40 - 4 = 36, up to the 76 seen at 250
  // columns, where the box is centred at (250 - 76) / 2 = 87.
  EXPECT_EQ(at40.hits.palette_areas->box, (tui::Rect{2, 3, 36, 13}));

  const PaletteFrame tall = draw(state, theme, {0, 0, 250, 70});
  // H = 69: 41 - 4 list rows, 41 rows high, at min(69 - 41, 11).
  EXPECT_EQ(tall.hits.palette_areas->box, (tui::Rect{87, 11, 76, 41}));
}

TEST(PaletteBox, RowsMarksDetailsAndTheSelection) {
  AppState state = base_state();
  PaletteState palette;
  palette.entries.push_back(entry("Conversations", {PalettePayload::Header{}}));
  palette.entries.push_back(
      entry("Alice", {PalettePayload::GoToConversation{ConversationId::direct(alice)}}, "2 unread"));
  palette.entries.push_back(entry("Team", {PalettePayload::GoToConversation{ConversationId::group(group_id(1))}}));
  palette.entries.push_back(entry("Settings", open_page(Kind::Settings)));
  // This entry combines the marks: current gives ●, group puts Settings › before the title, the
  // page payload adds › after it, and changed puts * before the detail.
  PaletteEntry colours = entry("Colours", open_page(Kind::SettingValues), "dark");
  colours.group = "Settings";
  colours.changed = true;
  colours.current = CurrentMark::Yes;
  palette.entries.push_back(colours);
  // The control characters in the title and the detail must each come out as one U+FFFD, one cell
  // wide, so the padding between them is 60 blanks.
  PaletteEntry bell = entry("Bell\x07", {PalettePayload::ToggleSetting{9}}, "off\n");
  bell.disabled = true;
  bell.current = CurrentMark::No;
  palette.entries.push_back(bell);
  match_all(palette);
  // Set after match_all, which leaves positions empty. Position 0 is the A of Alice, the one
  // highlighted cell at column 6.
  palette.matches[1].positions = {0};
  palette.selected = 1;
  state.palette = std::move(palette);

  const theme::Theme theme = named_theme();
  const PaletteFrame drawn = draw(state, theme, {0, 0, 80, 24});
  const std::string pad56(56, ' ');
  // Six entries and four fixed rows make the box 10 high. On Alice's row the 74 inside cells are 3
  // for the marks, 5 for the name, 56 blanks, and 10 for the detail with a blank on either side.
  EXPECT_TRUE(region_is(drawn.buffer, {2, 3, 76, 10},
                        {
                            "╭ Command palette ─────────────────────────────────────────────────────────╮",
                            "│ ›                                @ chats  : settings  > commands  ? keys │",
                            "│──────────────────────────────────────────────────────────────────────────│",
                            "│ Conversations                                                            │",
                            "│▌  Alice" + pad56 + " 2 unread │",
                            "│ # Team                                                                   │",
                            "│   Settings ›                                                             │",
                            "│ ● Settings › Colours ›                                            * dark │",
                            "│ ○ Bell\uFFFD" + std::string(60, ' ') + " off\uFFFD │",
                            "╰──────────────────────────────────────────────────────────────────────────╯",
                        }));
  // Screen row 7 is Alice, the selected row. The bar at column 3 and the matched A at column 6 are
  // both yellow, but the bar is not bold; the rest of the name is bold white.
  EXPECT_EQ(tui::style_runs(drawn.buffer, 7),
            "0-1 default | 2-2 fg=cyan bg=blue | 3-3 fg=yellow bg=magenta | 4-5 fg=gray bg=magenta | 6-6 fg=yellow "
            "bg=magenta +bold | 7-10 fg=white bg=magenta +bold | 11-66 fg=white bg=magenta | 67-76 fg=gray "
            "bg=magenta | 77-77 fg=cyan bg=blue | 78-79 default");
  // The header in the muted colour, bold; a disabled entry's label muted.
  EXPECT_EQ(tui::style_runs(drawn.buffer, 6),
            "0-1 default | 2-2 fg=cyan bg=blue | 3-3 fg=white bg=blue | 4-16 fg=gray bg=blue +bold | 17-76 "
            "fg=white bg=blue | 77-77 fg=cyan bg=blue | 78-79 default");
  EXPECT_EQ(tui::style_runs(drawn.buffer, 11),
            "0-1 default | 2-2 fg=cyan bg=blue | 3-3 fg=white bg=blue | 4-10 fg=gray bg=blue | 11-70 fg=white "
            "bg=blue | 71-76 fg=gray bg=blue | 77-77 fg=cyan bg=blue | 78-79 default");

  // The terminal palette: reversed video instead of the element background.
  const PaletteFrame reversed = draw(state, palette_theme(), {0, 0, 80, 24});
  EXPECT_NE(tui::style_runs(reversed.buffer, 7).find("3-3 fg=yellow bg=blue +reversed"), std::string::npos);
}

TEST(PaletteBox, NoMatchesAndTitles) {
  AppState state = base_state();
  state.palette = PaletteState{};
  const theme::Theme theme = named_theme();
  PaletteFrame drawn = draw(state, theme, {0, 0, 80, 24});
  // Without matches the list keeps one row for the message: 4 + 1 = 5 rows.
  EXPECT_EQ(drawn.hits.palette_areas->box, (tui::Rect{2, 3, 76, 5}));
  EXPECT_EQ(trimmed(tui::row_text(drawn.buffer, 6)),
            "  │  No matches (@ chats, : settings, > commands, ? keys)" + std::string(20, ' ') + "│");

  // The row picks the setting whose values the page lists; row 2 gives the title Message layout.
  PaletteSection values = PaletteSection::of(Kind::SettingValues);
  values.row = 2;
  state.palette->sections = {PaletteSection::of(Kind::Home), PaletteSection::of(Kind::Settings), values};
  state.palette->query.text = "zz";
  // The cursor is a byte offset into the text: 2 puts it after zz, at column 6 + 2 = 8.
  state.palette->query.cursor = 2;
  drawn = draw(state, theme, {0, 0, 80, 24});
  EXPECT_TRUE(tui::row_text(drawn.buffer, 3).starts_with("  ╭ Settings › Message layout ─"))
      << tui::row_text(drawn.buffer, 3);
  EXPECT_EQ(trimmed(tui::row_text(drawn.buffer, 4)),
            "  │ › zz                                                                     │");
  EXPECT_EQ(trimmed(tui::row_text(drawn.buffer, 6)),
            "  │  No matches                                                              │");
  EXPECT_EQ(drawn.cursor, (tui::Position{8, 4}));

  // A plain Home is the whole title when nothing follows it and is dropped once a page does.
  // odd_root has a row set, so it stays in front: Command palette › Keys.
  EXPECT_EQ(palette_title({}), "Command palette");
  EXPECT_EQ(palette_title({PaletteSection::of(Kind::Home)}), "Command palette");
  EXPECT_EQ(palette_title({PaletteSection::of(Kind::Home), PaletteSection::of(Kind::LinksAndFiles)}), "Links & files");
  PaletteSection custom = PaletteSection::of(Kind::CustomValue);
  custom.row = 19;
  EXPECT_EQ(palette_title({PaletteSection::of(Kind::Settings), custom}), "Settings › Custom");
  PaletteSection odd_root = PaletteSection::of(Kind::Home);
  odd_root.row = 3;
  EXPECT_EQ(palette_title({odd_root, PaletteSection::of(Kind::Keys)}), "Command palette › Keys");
}

TEST(PaletteBox, PlaceholdersByPage) {
  AppState state = base_state();
  state.palette = PaletteState{};
  // The page decides the hint at the right end of an empty query line, which stops one blank
  // before the border.
  state.palette->sections = {PaletteSection::of(Kind::Settings)};
  const theme::Theme theme = named_theme();
  PaletteFrame drawn = draw(state, theme, {0, 0, 80, 24});
  EXPECT_EQ(trimmed(tui::row_text(drawn.buffer, 4)),
            "  │ ›                                                 ←/→ cycle · enter list │");
  state.palette->sections = {PaletteSection::of(Kind::Themes)};
  drawn = draw(state, theme, {0, 0, 80, 24});
  EXPECT_EQ(trimmed(tui::row_text(drawn.buffer, 4)),
            "  │ ›                                                                 ← back │");
  // Too narrow for the root placeholder (39 cells need an inside wider than 59).
  state.palette->sections = {};
  // 60 columns give a box of 56 and an inside of 54, below that limit, so the query line stays
  // blank.
  drawn = draw(state, theme, {0, 0, 60, 24});
  EXPECT_EQ(trimmed(tui::row_text(drawn.buffer, 4)), "  │ ›                                                    │");
}

TEST(PaletteBox, LongQueriesScrollToTheCursor) {
  AppState state = base_state();
  state.palette = PaletteState{};
  // The change from a to b makes the scrolled amount readable: 60 - 29 = 31 a's remain and, with
  // the 40 b's, fill the 71 cells.
  state.palette->query.text = std::string(60, 'a') + std::string(40, 'b');
  state.palette->query.cursor = 100;
  const theme::Theme theme = named_theme();
  PaletteFrame drawn = draw(state, theme, {0, 0, 80, 24});
  // Room 71: the first 29 cells scroll away; the cursor stays on the inside's last cell.
  EXPECT_EQ(trimmed(tui::row_text(drawn.buffer, 4)), "  │ › " + std::string(31, 'a') + std::string(40, 'b') + "│");
  // A place after the text would be 6 + 71 = 77, which is the border, so the cursor is held at 76,
  // over the last b.
  EXPECT_EQ(drawn.cursor, (tui::Position{76, 4}));
  // A cursor inside a character counts as the start.
  state.palette->query.text = "é" + std::string(10, 'x');
  // é is two bytes in UTF-8, so offset 1 falls between them.
  state.palette->query.cursor = 1;
  drawn = draw(state, theme, {0, 0, 80, 24});
  EXPECT_EQ(drawn.cursor, (tui::Position{6, 4}));
}

TEST(PaletteBox, NotesTakeAtMostTwoLines) {
  // The first line stops at 19 cells, since a blank and fff would make 23. The rest is too long
  // for the second line, so it is cut to 19 cells and an ellipsis, 20 in all.
  EXPECT_EQ(palette_note_lines("aaa bbb ccc ddd eee fff ggg hhh iii jjj kkk", 20, ui::emoji_mode_full),
            (std::vector<std::string>{"aaa bbb ccc ddd eee", "fff ggg hhh iii jjj…"}));
  // A single word wider than the line is cut to nine letters and an ellipsis. Its tail is dropped,
  // not carried over, so the second line goes to the following word.
  EXPECT_EQ(palette_note_lines("abcdefghijklmnopqrstuvwxyz next", 10, ui::emoji_mode_full),
            (std::vector<std::string>{"abcdefghi…", "next"}));
  EXPECT_EQ(palette_note_lines("short", 10, ui::emoji_mode_full), (std::vector<std::string>{"short"}));
  // A newline in a note counts as a control character, not as a line break.
  EXPECT_EQ(palette_note_lines("a\nb", 10, ui::emoji_mode_full), (std::vector<std::string>{"a\uFFFDb"}));

  AppState state = many_results(100);
  std::string note;
  // 200 characters are more than two lines can hold, so the second one has to be cut.
  for (int i = 0; i < 40; ++i) note += "word ";
  state.palette->hint = note;
  const theme::Theme theme = named_theme();
  const PaletteFrame drawn = draw(state, theme, {0, 0, 80, 24});
  // Two note rows: six fixed rows, seven list rows.
  EXPECT_EQ(drawn.hits.palette_areas->box, (tui::Rect{2, 3, 76, 13}));
  EXPECT_EQ(drawn.hits.palette_areas->list, (tui::Rect{3, 8, 74, 7}));
  EXPECT_TRUE(trimmed(tui::row_text(drawn.buffer, 6)).starts_with("  │word word"))
      << trimmed(tui::row_text(drawn.buffer, 6));
  // The note wraps at 72 of the 74 inside cells: word and a blank fourteen times is 70, then w…
  // makes 72, leaving two blanks before the border.
  EXPECT_TRUE(trimmed(tui::row_text(drawn.buffer, 7)).ends_with("w…  │"));
  EXPECT_TRUE(tui::row_text(drawn.buffer, 8).starts_with("  │▌  Entry 0")) << tui::row_text(drawn.buffer, 8);
}

// Labels of grapheme clusters of every kind — combining marks, CR LF, ZWJ sequences, flags, wide
// characters — filtered by the palette and drawn: the highlighted cells, read left to right, spell
// the query, each cell holding a cluster that one of the query's characters matched.
TEST(PaletteBox, HighlightsLandOnTheMatchedClusters) {
  // A label fragment and the character that should find it. Fragments may share a key, as b and B
  // do; the final check compares keys, so the matcher is free to pick either.
  struct Cluster {
    std::string text;
    char32_t key;  // the query character that matches it (U+0000: none does)
  };
  // Each cluster draws differently, so a cell tells which cluster it shows.
  const std::vector<Cluster> pool = {
      // ASCII, case folded
      {"a", U'a'},
      {"b", U'b'},
      {"c", U'c'},
      {"d", U'd'},
      {"f", U'f'},
      {"g", U'g'},
      {"k", U'k'},
      {"m", U'm'},
      {"s", U's'},
      {"t", U't'},
      {"x", U'x'},
      {"B", U'b'},
      {"K", U'k'},
      {"7", U'7'},
      {"/", 0},
      {":", 0},
      {"-", 0},
      // CR LF, one cluster of two controls
      {"\r\n", 0},
      // combining marks after an ASCII letter
      {"e\u0301", U'e'},
      {"o\u0302\u0323", U'o'},
      // precomposed, folded to their base letters
      {"\u00E9", U'e'},
      {"\u00C5", U'a'},
      // ZWJ sequences, flags, wide characters
      {"\U0001F469\u200D\U0001F4BB", U'\U0001F469'},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", U'\U0001F468'},
      {"\U0001F1E9\U0001F1EA", U'\U0001F1E9'},
      {"\U0001F1EB\U0001F1F7", U'\U0001F1EB'},
      {"\u65E5", U'\u65E5'},
      {"\uD55C", U'\uD55C'},
  };
  // The labels the matcher reads each its own way: those whose clusters all begin with ASCII, those
  // of characters below U+0300 only, and any.
  const auto begins_ascii = [](const Cluster& c) { return static_cast<unsigned char>(c.text[0]) < 0x80; };
  // Every code point below U+0300: every byte below 0xCC, the first byte of U+0300.
  const auto below_combining = [](const Cluster& c) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
    // comparison. é as one code point is C3 A9 and qualifies; e with U+0301 ends in CC 81 and does
    // not.
    return std::all_of(c.text.begin(), c.text.end(), [](char b) { return static_cast<unsigned char>(b) < 0xcc; });
  };
  const auto any = [](const Cluster&) { return true; };
  // The trial number modulo 3 picks the mix, so each one gets 200 of the 600 trials.
  const std::function<bool(const Cluster&)> mixes[] = {begins_ascii, below_combining, any};

  AppState state = base_state();
  // The expected symbols are made with the emoji mode of the state that is drawn, or the later
  // lookup by cell symbol could miss.
  const std::uint8_t emoji_mode = emoji_mode_of(state);
  // Each cell symbol a cluster draws as, to the cluster.
  std::map<std::string, std::size_t, std::less<>> drawn_as;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    const ui::CowText shown = ui::sanitize_control(pool[i].text, emoji_mode);
    for (std::string_view symbol : platform::text::Graphemes(shown.view())) {
      const auto [at, added] = drawn_as.emplace(std::string(symbol), i);
      // One cluster may yield several symbols, or one symbol twice, and still map to itself. A
      // symbol shared by two clusters would leave a lit cell ambiguous.
      ASSERT_TRUE(added || at->second == i) << "two clusters draw as " << symbol;
    }
  }
  const theme::Theme theme = named_theme();
  std::mt19937 random(20261215);  // fixed: a failure reproduces
  for (int trial = 0; trial < 600; ++trial) {
    std::vector<std::size_t> order;
    const auto& mix = mixes[trial % std::size(mixes)];
    for (std::size_t i = 0; i < pool.size(); ++i) {
      if (mix(pool[i])) order.push_back(i);
    }
    std::shuffle(order.begin(), order.end(), random);
    // Cutting the shuffled list leaves 1 to 14 different fragments; the minimum keeps resize from
    // growing it with zeros, which would repeat fragment 0.
    order.resize(std::min<std::size_t>(order.size(), 1 + random() % 14));
    std::string label;
    std::string query;
    std::u32string spelled;  // the query's characters
    for (std::size_t i : order) {
      label += pool[i].text;
      // About one keyed fragment in three joins the query, in label order, so the query is a
      // subsequence of the label's keys and has to match. From é, 7, B with é and B picked, the
      // query is eb.
      if (pool[i].key != 0 && random() % 3 == 0) {
        platform::text::append_utf8(query, pool[i].key);
        spelled += pool[i].key;
      }
    }
    if (query.empty()) continue;

    state.palette = PaletteState{};
    // Here the real matcher fills the matches and their positions, in place of match_all. The
    // palette is new for each trial, so nothing carries over from the one before.
    palette_refilter(*state.palette, {PaletteSection::of(Kind::Home)}, {entry(label, {PalettePayload::Info{}})}, query,
                     std::nullopt);
    ASSERT_EQ(state.palette->matches.size(), 1u) << label << " / " << query;
    const PaletteFrame frame = draw(state, theme, {0, 0, 80, 24});
    const tui::Rect list = frame.hits.palette_areas->list;

    std::u32string highlighted;
    for (std::uint16_t x = list.x; x < list.right(); ++x) {
      const tui::Cell& cell = *frame.buffer.cell({x, list.y});
      // Both conditions are needed. The entry is selected, so its whole title is bold, and the
      // selection bar has the primary colour without bold; a matched cell has both.
      const bool lit = cell.fg == theme.primary && (cell.modifiers & tui::Modifier::Bold) != tui::Modifier::None;
      if (!lit || cell.symbol.empty()) continue;  // an empty symbol: the second cell of a wide cluster
      const auto shown = drawn_as.find(cell.symbol);
      ASSERT_NE(shown, drawn_as.end()) << "cell " << x << " (" << cell.symbol << ") lit in " << label;
      // A lit fragment without a key appends U+0000, which is never put in the query, so the
      // comparison below fails on it.
      highlighted += pool[shown->second].key;
    }
    // Equal strings mean as many lit clusters as query characters, in the same order.
    EXPECT_EQ(highlighted, spelled) << "label " << label << ", query " << query;
  }
}

TEST(PaletteBox, InlineImagesPageAsksForItsHintEveryFrame) {
  AppState state = base_state();
  state.settings.inline_images = InlineImages::Off;
  state.palette = PaletteState{};
  PaletteSection page = PaletteSection::of(Kind::SettingValues);
  // Row 14 is the inline images setting; the expected note depends on the value Off set above.
  page.row = 14;
  state.palette->sections = {PaletteSection::of(Kind::Settings), page};
  // Planted to show that the drawn note follows the current setting and not this stored text.
  state.palette->hint = "a stale note";
  const PaletteFrame drawn = draw(state, named_theme(), {0, 0, 80, 24});
  EXPECT_EQ(trimmed(tui::row_text(drawn.buffer, 6)),
            "  │Inline images off; attachment details remain.                             │");
}

TEST(PaletteBox, SmallFrames) {
  AppState state = many_results(3);
  // Three entries compete for 5 - 4 = 1 list row. The title is cut at the 14 inside cells, and the
  // hint on the query line is left out for lack of room.
  const PaletteFrame drawn = draw(state, named_theme(), {0, 0, 20, 6});
  // H = 5: the box is 16 wide and 5 high; the list gets the one row left.
  EXPECT_EQ(drawn.hits.palette_areas->box, (tui::Rect{2, 0, 16, 5}));
  EXPECT_TRUE(
      region_is(drawn.buffer, {2, 0, 16, 5},
                {"╭ Command palet╮", "│ ›            │", "│──────────────│", "│▌  Entry 0    │", "╰──────────────╯"}));
}

}  // namespace
}  // namespace ovla::app::views
