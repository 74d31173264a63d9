/*
 * Draws the command palette: a centred box with a query line, a rule, an optional note and the
 * scrolled list of matches. Sizes are worked out from the outside in: the note is wrapped first
 * because its line count sets the box height, and the box height then decides how many matches
 * fit. The palette state is only read here; the scroll offset in use and the areas go out through
 * the hit areas. Matches refer to entries by index and carry the matched grapheme positions, which
 * the row builders turn into coloured runs.
 */
#include "app/views/palette_box.hpp"

#include <algorithm>

#include "app/state/lookups.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/views/hints.hpp"
#include "app/views/overlay_frame.hpp"
#include "platform/text/segments.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/width.hpp"
#include "platform/tui/block.hpp"
#include "platform/tui/paragraph.hpp"

namespace ovla::app::views {
namespace {

using Kind = PaletteSection::Kind;
using tui::Modifier;
using tui::Style;

// The settings-list label of a values page.
std::string_view setting_values_title(std::uint8_t row) {
  // A row without a listed setting falls back to the general title.
  const SettingDescriptor* setting = listed_setting_row(row);
  return setting ? setting->listing->label : "Settings";
}

std::string_view page_title(const PaletteSection& page) {
  switch (page.kind) {
    case Kind::Home: return "Command palette";
    case Kind::Chats: return "Chats";
    case Kind::Search: return "Search";
    case Kind::Themes: return "Themes";
    case Kind::Settings: return "Settings";
    case Kind::SettingValues: return setting_values_title(page.row);
    case Kind::Commands: return "Commands";
    case Kind::Keys: return "Keys";
    case Kind::Nicknames: return "Nicknames";
    case Kind::Nickname: return "Nickname";
    case Kind::CustomValue: return "Custom";
    case Kind::SendFile: return "Send a file";
    case Kind::LinksAndFiles: return "Links & files";
    case Kind::ForwardTo: return "Forward to";
  }
  // Reached just by a value outside the enumerators.
  return "Command palette";
}

std::size_t width_of(std::string_view text) { return tui::text_width(text); }

// Such entries get a chevron, as choosing them opens a further page or fills the query.
bool leads_further(const PaletteEntry& entry) {
  return std::holds_alternative<PalettePayload::OpenSection>(entry.payload.kind) ||
         std::holds_alternative<PalettePayload::FillQuery>(entry.payload.kind);
}

bool is_group_target(const PaletteEntry& entry) {
  const auto* go = std::get_if<PalettePayload::GoToConversation>(&entry.payload.kind);
  return go != nullptr && go->conversation.is_group();
}

// The label's graphemes, each sanitised, with their matched flag, cut with "…" to `room` cells.
// `positions` are the matched clusters' indices, as the matcher gives them: the n-th grapheme
// walked here is position n.
void push_label(tui::Line& line, std::string_view label, const std::vector<std::uint32_t>& positions, std::size_t room,
                const Style& plain, const Style& matched, std::uint8_t emoji_mode) {
  // The label is measured whole before anything is pushed, because the room for "…" is needed only
  // if it does not fit.
  struct Piece {
    std::string text;
    std::size_t width;
    bool matched;
  };
  std::vector<Piece> pieces;
  std::size_t total = 0;
  // Counts graphemes of the raw label, even ones that sanitising changes or empties, so the
  // positions stay in step with the matcher.
  std::uint32_t index = 0;
  for (std::string_view grapheme : platform::text::Graphemes(label)) {
    std::string text = ui::sanitize_control(grapheme, emoji_mode).to_string();
    const std::size_t w = width_of(text);
    // The binary search needs the positions in ascending order.
    const bool hit = std::binary_search(positions.begin(), positions.end(), index);
    pieces.push_back({std::move(text), w, hit});
    total += w;
    ++index;
  }
  bool cut = false;
  // One cell is kept for "…": 14 narrow letters in a room of 10 become 9 letters and "…". Wide
  // graphemes can leave a gap: four of 2 cells in a room of 6 become two and "…", 5 cells in all.
  // Callers that align something after the label must measure what was pushed. With no room
  // nothing is pushed.
  if (total > room) {
    cut = true;
    std::size_t used = 0;
    std::size_t keep = 0;
    while (keep < pieces.size() && room > 0 && used + pieces[keep].width <= room - 1) used += pieces[keep++].width;
    pieces.resize(keep);
  }
  // Runs of equal style become one span.
  std::string run;
  bool run_matched = false;
  auto flush = [&] {
    if (!run.empty()) line.push(tui::Span(std::move(run), run_matched ? matched : plain));
    // The string may have been moved from, so it is emptied explicitly before it is used again.
    run.clear();
  };
  for (Piece& piece : pieces) {
    if (piece.matched != run_matched) {
      flush();
      run_matched = piece.matched;
    }
    run += piece.text;
  }
  flush();
  if (cut && room > 0) line.push(tui::Span("…", plain));
}

// Headers have no mark or detail, just a leading space, which takes one cell from the label's
// room.
tui::Line section_row(const PaletteEntry& entry, const PaletteMatch& match, std::size_t width,
                      const theme::Theme& theme, std::uint8_t emoji_mode) {
  Style plain = Style{}.fg(theme.text_muted).add(Modifier::Bold);
  if (theme.terminal_palette) plain = plain.add(Modifier::Dim);
  tui::Line line;
  line.push(tui::Span(" "));
  push_label(line, entry.title, match.positions, width > 0 ? width - 1 : 0, plain,
             Style{}.fg(theme.primary).add(Modifier::Bold), emoji_mode);
  return line;
}

// Columns are the selection bar (1), the mark (2), the group path, the title, a chevron, filler
// and the detail at the right edge. At width 40 with a chevron and a 4-cell detail, fixed is 3 + 2
// + 6 + 1 = 12, leaving 28 for path and title. A path of 10 leaves the title 18. A title of 12
// then brings used to 27 with its chevron, and 7 cells of filler put the detail's end at 40.
tui::Line entry_row(const PaletteEntry& entry, const PaletteMatch& match, std::size_t width, bool selected,
                    const theme::Theme& theme, std::uint8_t emoji_mode) {
  const Style muted = muted_style(theme);
  tui::Line line;
  line.push(selected ? tui::Span("▌", Style{}.fg(theme.primary)) : tui::Span(" "));
  // Each mark is two cells wide, so titles line up whichever is drawn.
  switch (entry.current) {
    case CurrentMark::No: line.push(tui::Span("○ ", muted)); break;
    case CurrentMark::Yes: line.push(tui::Span("● ", muted)); break;
    case CurrentMark::NotApplicable: line.push(tui::Span(is_group_target(entry) ? "# " : "  ", muted)); break;
  }
  const bool chevron = !entry.disabled && leads_further(entry);
  const ui::CowText detail = ui::sanitize_control(entry.detail, emoji_mode);
  // The detail is drawn with a space on both sides, hence the 2, and the change star takes one
  // cell before it.
  const std::size_t detail_width = (entry.changed ? 1 : 0) + (detail.view().empty() ? 0 : width_of(detail.view()) + 2);
  // The final 1 keeps at least one blank between a full-length title and the detail.
  const std::size_t fixed = 3 + (chevron ? 2 : 0) + detail_width + 1;
  const std::size_t label_room_all = width > fixed ? width - fixed : 0;
  std::size_t used = 3;
  if (entry.group) {
    std::string context = ui::sanitize_control(*entry.group, emoji_mode).to_string();
    context += " › ";
    // The path may take up to half of the shared room, so a long group name cannot push out the
    // title. What it leaves unused goes to the title.
    const ui::CowText cut = ui::truncate_to_width(context, label_room_all / 2);
    used += width_of(cut.view());
    line.push(tui::Span(cut.to_string(), muted));
  }
  const std::size_t label_room = width > used + (fixed - 3) ? width - used - (fixed - 3) : 0;
  Style plain = entry.disabled ? muted : Style{}.fg(theme.text);
  if (selected) plain = plain.add(Modifier::Bold);
  const std::size_t before = line.width();
  push_label(line, entry.title, match.positions, label_room, plain, Style{}.fg(theme.primary).add(Modifier::Bold),
             emoji_mode);
  // Measured instead of assumed, since a cut label can end short of its room.
  used += line.width() - before;
  if (chevron) {
    line.push(tui::Span(" ›", muted));
    used += 2;
  }
  if (width > used + detail_width) line.push(tui::Span(std::string(width - used - detail_width, ' ')));
  if (entry.changed) line.push(tui::Span("*", Style{}.fg(theme.primary)));
  if (!detail.view().empty()) {
    std::string text = " ";
    text += detail.view();
    text += ' ';
    line.push(tui::Span(std::move(text), muted));
  }
  if (selected) {
    // Applied last and to each span, filler included, so the highlight is one unbroken bar and the
    // text colours survive.
    const Style highlight =
        theme.terminal_palette ? Style{}.add(Modifier::Reversed) : Style{}.bg(theme.background_element);
    for (tui::Span& span : line.spans) span.style = span.style.patch(highlight);
  }
  return line;
}

}  // namespace

// Home is left out of the path, so Home, Nicknames, Nickname reads "Nicknames › Nickname". With
// Home alone or an empty stack the fallback title is used.
std::string palette_title(const std::vector<PaletteSection>& stack) {
  const PaletteSection root = PaletteSection::of(Kind::Home);
  std::string title;
  for (const PaletteSection& page : stack) {
    if (page == root) continue;
    if (!title.empty()) title += " › ";
    title += page_title(page);
  }
  return title.empty() ? std::string("Command palette") : title;
}

// Gives one or two lines, the second taking whatever is left and cut to the width. At width 10,
// "one two three four" becomes "one two" and "three four", since adding "three" to the first line
// would need 13 cells. An empty note still gives one empty line.
std::vector<std::string> palette_note_lines(std::string_view note, std::size_t width, std::uint8_t emoji_mode) {
  const ui::CowText clean = ui::sanitize_control(note, emoji_mode);
  std::vector<std::string> words;
  std::string_view rest = clean.view();
  while (true) {
    const std::size_t space = rest.find(' ');
    // Two spaces in a row give an empty word, so joining the words again keeps the spacing.
    words.emplace_back(rest.substr(0, space));
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  std::string first;
  std::string second;
  bool started = false;
  bool on_second = false;
  for (const std::string& word : words) {
    if (!started) {
      // The first word stays on the first line even when it does not fit.
      first = word;
      started = true;
    } else if (!on_second && width_of(first) + 1 + width_of(word) <= width) {
      first += ' ';
      first += word;
    } else if (!on_second) {
      // Once the second line has begun, later words stay on it even if they would fit on the
      // first, which keeps the order.
      on_second = true;
      second = word;
    } else {
      second += ' ';
      second += word;
    }
  }
  std::vector<std::string> lines;
  lines.push_back(ui::truncate_to_width(first, width).to_string());
  if (on_second) lines.push_back(ui::truncate_to_width(second, width).to_string());
  return lines;
}

void palette_box(tui::Frame& frame, const AppState& state, const ViewContext& context, HitAreas& hits) {
  if (!state.palette) return;
  const PaletteState& palette = *state.palette;
  const theme::Theme& theme = context.theme;
  tui::Buffer& buffer = frame.buffer();
  const tui::Rect screen = frame.area();
  const std::uint32_t W = screen.width;
  // One row at the bottom of the screen is left out of the height the box may use.
  const std::uint32_t H = screen.height > 0 ? screen.height - 1u : 0u;
  // The widths below are unsigned, so subtracting 4 from less would wrap to a huge number.
  if (W < 4) return;
  const PaletteSection page = palette.sections.empty() ? PaletteSection::of(Kind::Home) : palette.sections.back();
  const bool root_page = page.kind == Kind::Home;

  const std::uint32_t B = std::min<std::uint32_t>(W - 4, 76);
  const std::size_t wrap = B >= 4 ? B - 4 : 0;
  std::optional<std::string> note;
  // This page's note is worked out from the state at each draw; other pages show the hint stored
  // with the palette.
  if (page.kind == Kind::SettingValues && page.row == listed_row(ListedSetting::InlineImages)) {
    note = hint_text(state, page);
  } else {
    note = palette.hint;
  }
  std::vector<std::string> note_lines;
  if (note) note_lines = palette_note_lines(*note, wrap, emoji_mode_of(state));
  const std::uint32_t n = static_cast<std::uint32_t>(note_lines.size());

  const std::size_t results = palette.matches.size();
  // Four fixed rows: two borders, the query line and the rule.
  const std::uint32_t F = 4 + n;
  // The whole box aims at three fifths of the height, with one list row as the least. With H 40
  // and one note line, F is 5 and the list may have 24 - 5 = 19 rows. Signed arithmetic matters,
  // as on a low screen the difference is negative.
  const std::int64_t list_wanted = std::max<std::int64_t>(std::int64_t{3} * H / 5 - F, 1);
  // Fewer matches shrink the box, but an empty result keeps one row for its message.
  const std::uint32_t L =
      static_cast<std::uint32_t>(std::min<std::int64_t>(list_wanted, std::max<std::size_t>(results, 1)));
  const std::uint32_t box_h = std::min(F + L, H);
  const std::uint32_t x = screen.x + (W - B) / 2;
  // The top is a sixth of the way down, or higher if the box would otherwise run past H. With H 40
  // and a box of 24 rows it is min(16, 6) = 6.
  const std::uint32_t y = screen.y + std::min(H - box_h, H / 6);
  const tui::Rect box{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), static_cast<std::uint16_t>(B),
                      static_cast<std::uint16_t>(box_h)};

  tui::Clear{}.render(box, buffer);
  tui::Block block = tui::Block::bordered();
  block.border_style = Style{}.fg(theme.border_active);
  block.style = Style{}.fg(theme.text).bg(theme.background_panel);
  block.title =
      tui::Line(" " + ui::sanitize_control(palette_title(palette.sections), emoji_mode_of(state)).to_string() + " ",
                Style{}.fg(theme.primary).add(Modifier::Bold));
  block.render(box, buffer);
  const tui::Rect inner = block.inner(box);

  // Held at the inside's bottom edge, so a note that fills the box gives a list of height 0, not a
  // wrapped difference.
  const std::uint32_t list_top = std::min<std::uint32_t>(inner.y + 2 + n, inner.bottom());
  const tui::Rect list_area{inner.x, static_cast<std::uint16_t>(list_top), inner.width,
                            static_cast<std::uint16_t>(inner.bottom() - list_top)};
  // Counted as at least 1, so that the offset sums hold even for a list without height.
  const std::size_t rows = std::max<std::size_t>(list_area.height, 1);
  const std::size_t max_offset = results > rows ? results - rows : 0;
  std::size_t offset = std::min(palette.scroll, max_offset);
  // The stored scroll gives way to the selection. With 10 rows and 25 matches, scroll 0 and
  // selection 12 give an offset of 12 + 1 - 10 = 3, which puts the selected match on the last row.
  if (palette.selected < offset) offset = palette.selected;
  if (palette.selected >= offset + rows) offset = palette.selected + 1 - rows;
  // Recorded before the early returns below, with the corrected offset and not the stored one, so
  // that list rows can be mapped back to matches.
  hits.palette_areas = PaletteAreas{box, list_area, offset};
  if (inner.height < 3) return;
  const Style muted = muted_style(theme);

  // The query line, scrolled so that the cursor stays visible.
  {
    const std::string& query = palette.query.text;
    // A cursor inside a multi-byte character counts as 0, because the text before it is cut out by
    // bytes.
    const std::size_t cursor = platform::text::is_char_boundary(query, palette.query.cursor) ? palette.query.cursor : 0;
    const ui::CowText clean = ui::sanitize_control(query, emoji_mode_of(state));
    // Measured on sanitised text, as that is what appears on screen and its width may differ from
    // the raw query's.
    const std::size_t before =
        width_of(ui::sanitize_control(std::string_view(query).substr(0, cursor), emoji_mode_of(state)).view());
    const std::size_t room = inner.width > 3 ? inner.width - 3u : 0u;
    // With 43 cells inside, the room is 40; a cursor 50 cells in means at least 10 must go from
    // the left. Whole graphemes are dropped, so a wide one can make it 11.
    const std::size_t skip = before > room ? before - room : 0;
    std::string_view visible = clean.view();
    std::size_t dropped = 0;
    while (dropped < skip && !visible.empty()) {
      const std::size_t next = platform::text::next_grapheme_break(visible, 0);
      dropped += platform::text::grapheme_width(visible.substr(0, next));
      visible.remove_prefix(next);
    }
    tui::Line line;
    line.push(tui::Span(" › ", Style{}.fg(theme.primary)));
    line.push(tui::Span(ui::truncate_to_width(visible, room).to_string(), Style{}.fg(theme.text)));
    // The placeholder depends on the page, and on Settings also on the selected entry. Both
    // indices are checked, because the selection may point past the matches and a match past the
    // entries.
    if (query.empty()) {
      // Enter flips a switch and lists the values of any other setting.
      const bool on_switch = palette.selected < palette.matches.size() &&
                             palette.matches[palette.selected].entry < palette.entries.size() &&
                             std::holds_alternative<PalettePayload::ToggleSetting>(
                                 palette.entries[palette.matches[palette.selected].entry].payload.kind);
      const std::string_view placeholder = root_page                     ? "@ chats  : settings  > commands  ? keys"
                                           : page.kind != Kind::Settings ? "← back"
                                           : on_switch                   ? "←/→ cycle · enter flip"
                                                                         : "←/→ cycle · enter list";
      const std::size_t pw = width_of(placeholder);
      // Left out unless more than 20 cells stay beside it. The filler makes the line end one cell
      // before the border: 43 cells inside and a 6-cell text give 3 + 33 + 6 = 42.
      if (pw + 20 < inner.width) {
        line.push(tui::Span(std::string(inner.width - pw - 4, ' ')));
        line.push(tui::Span(std::string(placeholder), muted));
      }
    }
    buffer.set_line(inner.x, inner.y, line, inner.width);
    // Uses the cells really dropped, so the cursor stays right after a wide grapheme went. In the
    // example of 43 cells, 50 - 10 = 40 is held to 39, which is the last column inside the border.
    const std::size_t shown = before > dropped ? before - dropped : 0;
    const std::size_t limit = inner.width > 4 ? inner.width - 4u : 0u;
    frame.set_cursor_position(
        {static_cast<std::uint16_t>(std::min<std::size_t>(inner.x + 3 + std::min(shown, limit), 0xFFFF)), inner.y});
  }

  // The rule under it.
  {
    std::string rule;
    // Appended piece by piece, since the character is several bytes long and cannot fill a string
    // by count.
    for (std::uint16_t i = 0; i < inner.width; ++i) rule += "─";
    buffer.set_string(inner.x, inner.y + 1, rule, muted);
  }

  // The note, while a row stays free below it.
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t row = inner.y + 2 + i;
    if (row + 1 >= inner.bottom()) break;
    buffer.set_stringn(inner.x, static_cast<std::uint16_t>(row), note_lines[i], inner.width, muted);
  }

  if (list_area.height == 0) return;
  if (results == 0) {
    // A prefix opens its section only as the query's first character: typed anywhere else it is
    // searched for like any other character.
    const bool prefix_opens = root_page && palette.query.cursor == 0;
    const std::string_view text =
        prefix_opens ? "  No matches (@ chats, : settings, > commands, ? keys)" : "  No matches";
    buffer.set_stringn(list_area.x, list_area.y, text, list_area.width, muted);
    return;
  }
  for (std::size_t i = offset; i < results && i < offset + list_area.height; ++i) {
    const PaletteMatch& match = palette.matches[i];
    // A match without an entry leaves its row blank; the rows after it keep their places because
    // each is set by its index.
    if (match.entry >= palette.entries.size()) continue;
    const PaletteEntry& entry = palette.entries[match.entry];
    const bool header = std::holds_alternative<PalettePayload::Header>(entry.payload.kind);
    // A header is not given the selection, so it looks the same even if the selection points at
    // it.
    const tui::Line line =
        header ? section_row(entry, match, list_area.width, theme, emoji_mode_of(state))
               : entry_row(entry, match, list_area.width, i == palette.selected, theme, emoji_mode_of(state));
    buffer.set_line(list_area.x, static_cast<std::uint16_t>(list_area.y + (i - offset)), line, list_area.width);
  }
}

}  // namespace ovla::app::views
