/*
 * Turns one loaded message into a block of rows: separators and a blank row come first, then the
 * message as a notice, as IRC lines or as a bubble. The row makers lay out the whole content to
 * learn how many rows there are, then hand that total to a RowSink, which trims the lead rows to
 * the window and keeps just the new rows that fall inside it. Row numbers for images and lead rows
 * count from the top of the full block, so they are taken before the sink trims anything. Bubbles
 * that join read their neighbours' spans to draw a seamless outline, and share widths through a
 * cache in the context.
 */
#include "app/views/message_list.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "app/state/lookups.hpp"
#include "app/ui/text/expire_timer.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/views/bubble_geometry.hpp"
#include "app/views/content_lines.hpp"
#include "app/views/octant_canvas.hpp"
#include "app/views/overlay_frame.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

// Indexed by the weekday's C encoding, in which Sunday is 0, so the order must stay as it is.
constexpr std::array<std::string_view, 7> weekdays{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> months{"January",   "February", "March",    "April",
                                                  "May",       "June",     "July",     "August",
                                                  "September", "October",  "November", "December"};

// Subtraction that stops at zero. A plain 3 - 5 on std::size_t would wrap to a huge number, which
// callers here would then use as a string length or a column.
std::size_t minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Falls from the most relative label to the fullest one. With today in 2024, 25 December 2023
// gives "Monday, 25 December 2023", while a day of 2024 leaves the year out. Without a known today
// the year is kept, as nothing tells the reader which year is meant.
std::string day_label(const std::optional<LocalDate>& day, const std::optional<LocalDate>& today) {
  if (!day) return "Unknown date";
  if (today && *day == *today) return "Today";
  if (today) {
    const std::optional<LocalDate> yesterday = day_before(*today);
    if (yesterday && *day == *yesterday) return "Yesterday";
  }
  const date::year_month_day ymd{date::year{day->year}, date::month{day->month}, date::day{day->day}};
  // The weekday is not stored in LocalDate; it comes from converting the calendar date to a day
  // count.
  const date::weekday wd{date::sys_days{ymd}};
  std::string label = std::string(weekdays[wd.c_encoding()]) + ", " + std::to_string(day->day) + " " +
                      std::string(months[day->month - 1]);
  if (!today || today->year != day->year) label += " " + std::to_string(day->year);
  return label;
}

// Spaces before `text` up to `width` cells (never shortened).
std::string pad_left(std::string_view text, std::size_t width) {
  // Measured in terminal cells rather than bytes, so wide or multi-byte text still lines up.
  const std::size_t w = tui::text_width(text);
  return std::string(minus(width, w), ' ') + std::string(text);
}

// A column that does not fit 16 bits becomes 0 instead of wrapping to some unrelated column.
std::uint16_t placement_column(std::size_t column) { return column > 0xFFFF ? 0 : static_cast<std::uint16_t>(column); }

void place_images(MessageBlock& block, const std::vector<ImageSlot>& slots, std::size_t column,
                  std::size_t rows_before) {
  for (const ImageSlot& slot : slots) {
    const std::size_t row = rows_before + slot.first_line;
    // Such an image gets no placement, which also keeps the cast to 16 bits below from wrapping.
    if (row > 32767) continue;
    block.image_placements.push_back(
        {slot.path, placement_column(column), static_cast<std::uint16_t>(row), slot.columns, slot.rows});
  }
}

std::string sender_label(const AppState& state, const core::MessageRecord& m) {
  if (m.sender == state.own_id) return "You";
  return recipient_display_name(state, m.sender);
}

// Where a bubble sits: its offset, its right edge (exclusive) and its round ends.
struct BubbleSpan {
  std::size_t offset = 0;
  std::size_t edge = 0;
  bool round_left = false;
  bool round_right = false;
};

// The width is the content plus one cell for either end, and the side pads when drawn on a canvas.
// For an outgoing bubble with content 10, pads of 1 and an area of 40, the total is 14, the offset
// 26 and the edge 40. A bubble wider than the area starts at 0 and its edge passes the area. A
// Mixed bubble is round on the side away from its bar: left when outgoing, right when incoming.
BubbleSpan bubble_span(const BubbleGeometry& g, bool outgoing, std::size_t content_width, std::size_t area,
                       bool canvas) {
  BubbleSpan s;
  const std::size_t total = content_width + 2 + (canvas ? g.left_pad + g.right_pad : 0);
  s.offset = outgoing ? minus(area, total) : 0;
  s.edge = s.offset + total;
  s.round_left = g.shape == BubbleShape::Rounded || (g.shape == BubbleShape::Mixed && outgoing);
  s.round_right = g.shape == BubbleShape::Rounded || (g.shape == BubbleShape::Mixed && !outgoing);
  return s;
}

// Works out where the bubble above or below is drawn without making its rows. It uses the matched
// width and the canvas pads, as the neighbour itself does when joined; a different measure here
// would leave a step at the seam.
BubbleSpan neighbour_span(const MessageListContext& context, std::size_t index) {
  const core::MessageRecord& m = context.messages[index];
  const BubbleGeometry g = bubble_geometry(context.state, context.view.theme, m, context.width);
  return bubble_span(g, m.is_outgoing(), bubble_matched_width(context, index), context.width, true);
}

// Replaces just the background, so the text keeps its own colour and modifiers on the bubble.
Style with_background(Style s, tui::Colour background) {
  s.background = background;
  return s;
}

// Caps at 2^30 - 1, half the range of a signed 32-bit number, so callers can add or take off a few
// units without overflow.
std::int32_t sub(std::size_t v) { return static_cast<std::int32_t>(std::min<std::size_t>(v, 0x3FFFFFFF)); }

// The rows of a block from the point where it is known how many there are: each is made only
// when it falls in the window, so a long message costs a frame only the rows it shows.
class RowSink {
 public:
  // `total`: every row the block has. The rows made before (all of them) are cut to the window.
  RowSink(MessageBlock& block, const RowWindow& window, std::uint64_t total) : block_(block) {
    // A window counted from the bottom can be resolved only against the final total, which is why
    // the sink is made after the content is laid out.
    std::tie(begin_, end_) = window.over(total);
    // Read before the erasing below: numbering goes on from the rows made so far, not from the
    // rows kept.
    next_ = block.lines.size();
    // With 3 rows made and a window of [1, 2), keep_to is 2 and keep_from 1, leaving one row. With
    // [5, 9) both are 3 and nothing is left. The tail is erased first, so that keep_from still
    // points at the right row.
    const std::uint64_t keep_to = std::min<std::uint64_t>(end_, block.lines.size());
    const std::uint64_t keep_from = std::min(begin_, keep_to);
    block.lines.erase(block.lines.begin() + static_cast<std::ptrdiff_t>(keep_to), block.lines.end());
    block.lines.erase(block.lines.begin(), block.lines.begin() + static_cast<std::ptrdiff_t>(keep_from));
    block.rows = total;
    // The number of the first line kept, by which a position in `lines` maps back to a row of the
    // full block.
    block.first_row = begin_;
  }
  // The number of the next row.
  std::uint64_t next() const { return next_; }
  // The rows made: [first, second).
  std::pair<std::uint64_t, std::uint64_t> window() const { return {begin_, end_}; }
  // Lets a caller test the next row before building it. A caller that finds it unwanted must still
  // call skip(), or the rows after it get wrong numbers.
  bool wanted() const { return next_ >= begin_ && next_ < end_; }
  // Counts the row even when it is dropped. Pushes and skips together must come to the total given
  // to the constructor, as block.rows was set from it.
  void push(tui::Line line) {
    if (wanted()) block_.lines.push_back(std::move(line));
    ++next_;
  }
  void skip() { ++next_; }

 private:
  MessageBlock& block_;
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace

// Clamps both ends to the rows there are, so the subtraction cannot go below zero. For 10 rows and
// the range 2 to 5, the result is [2, 5) from the top and [5, 8) from the bottom.
std::pair<std::uint64_t, std::uint64_t> RowWindow::over(std::uint64_t rows) const {
  if (from_bottom) return {rows - std::min(end, rows), rows - std::min(begin, rows)};
  return {std::min(begin, rows), std::min(end, rows)};
}

MessageBlock message_block(const MessageListContext& context, std::size_t index) {
  return message_block(context, index, RowWindow{});
}

// Adds the separators, decides on the blank row, then passes the block to one row maker. lead_rows
// is set just before that call, since the row maker's sink may erase those very rows and the size
// of `lines` would no longer tell their number.
MessageBlock message_block(const MessageListContext& context, std::size_t index, const RowWindow& window) {
  MessageBlock block;
  if (index >= context.messages.size()) return block;
  const core::MessageRecord& m = context.messages[index];
  const theme::Theme& theme = context.view.theme;
  block.message = message_key(m);

  const std::optional<LocalDate> day = local_date(m.sent_at, context.view.zone);
  bool separated = false;
  // The first loaded message gets a day separator whatever its date. Two unknown dates compare
  // equal, so a run of undated messages shares one "Unknown date" line.
  if (index == 0 || day != local_date(context.messages[index - 1].sent_at, context.view.zone)) {
    block.lines.push_back(separator_line(day_label(day, context.today), context.width, muted_style(theme)));
    separated = true;
  }
  if (context.marker && *context.marker == message_key(m)) {
    block.lines.push_back(separator_line("new messages", context.width, Style{}.fg(theme.info)));
    separated = true;
  }
  // Tested before the layout, so that a timer change looks the same in IRC lines and in bubbles.
  if (m.timer_change) {
    if (index > 0 && !separated) block.lines.emplace_back();
    block.lead_rows = block.lines.size();
    notice_rows(context, index, block, window);
    return block;
  }
  if (context.settings.layout == MessageLayout::Irc) {
    block.lead_rows = block.lines.size();
    irc_rows(context, index, block, window);
    return block;
  }
  const bool joined = context.settings.density == MessageDensity::Compact && joins_previous(context, index);
  // A separator already sets the bubble apart, so no blank row follows one. Compact density also
  // drops it between bubbles that join.
  if (!joined && index > 0 && !separated) block.lines.emplace_back();
  block.lead_rows = block.lines.size();
  bubble_rows(context, index, block, window);
  return block;
}

// The name is put into the notice first and the whole text is sanitized after, so control
// characters in a name are covered too. Truncation comes last, as sanitizing can change the width.
void notice_rows(const MessageListContext& context, std::size_t index, MessageBlock& block, const RowWindow& window) {
  const core::MessageRecord& m = context.messages[index];
  const AppState& state = context.state;
  const std::string who = m.sender == state.own_id ? std::string("You") : sender_label(state, m);
  const std::string text =
      ui::truncate_to_width(ui::sanitize_control(ui::expire_timer_notice(who, *m.timer_change), emoji_mode_of(state)),
                            context.width)
          .to_string();
  const std::size_t width = tui::text_width(text);
  tui::Line row;
  // Half the free width goes on the left, rounded down: a text of 21 cells in 40 starts after 9.
  row.push(tui::Span(std::string(minus(context.width, width) / 2, ' ')));
  row.push({text, muted_style(context.view.theme)});
  RowSink sink(block, window, block.lines.size() + 1);
  sink.push(std::move(row));
}

// Lays out the body, works the edit mark, status and reactions into it, and then adds the time and
// sender to the first line and an indent to the others. The extras go in before the sink is made
// because they can add rows to the total.
void irc_rows(const MessageListContext& context, std::size_t index, MessageBlock& block, const RowWindow& window) {
  const core::MessageRecord& m = context.messages[index];
  const AppState& state = context.state;
  const theme::Theme& theme = context.view.theme;
  const Style muted = muted_style(theme);
  // Kept for the image placements at the end, when the sink may have cut block.lines.
  const std::size_t lead = block.lines.size();

  const std::optional<std::string> time = message_time_text(state, m, context.view);
  const std::string time_text = (time ? pad_left(*time, 5) : std::string(5, ' ')) + " ";
  std::string sender;
  // A message that continues a group keeps its time but has blanks for the name, so the bodies
  // stay in one column.
  if (continues_group(context, index)) {
    sender = std::string(context.sender_column, ' ');
  } else {
    const std::string label = m.status ? std::string("You") : sender_label(state, m);
    const std::string cut =
        ui::truncate_to_width(ui::sanitize_control(label, emoji_mode_of(state)), context.sender_column).to_string();
    sender = pad_left(cut, context.sender_column);
  }
  const Style sender_style = Style{}.fg(m.status ? theme.primary : name_colour(theme, m.sender)).add(Modifier::Bold);

  MessageLines content = message_lines(state, m, context.irc_body_width, context.view, message_body(context, index));
  std::vector<tui::Span> trailer;
  if (m.edited_at && !m.deleted) trailer.emplace_back(" (edited)", muted);
  if (m.status) {
    auto [text, style] = status_mark(status_shown(m), theme);
    trailer.emplace_back(std::move(text), style);
  }
  if (!trailer.empty()) {
    std::size_t t = 0;
    for (const tui::Span& s : trailer) t += s.width();
    // The trailer shares the last body line if it fits. In a body 60 wide, " (edited)" takes 9
    // cells: after 50 cells it stays on the line, after 52 it gets a row of its own.
    if (!content.lines.empty() && content.lines.back().width() + t <= context.irc_body_width) {
      for (tui::Span& s : trailer) content.lines.back().spans.push_back(std::move(s));
    } else {
      content.lines.emplace_back(std::move(trailer));
    }
  }
  if (!m.reactions.empty()) content.lines.emplace_back(reactions_text(m.reactions, emoji_mode_of(state)), muted);

  const std::string indent(context.irc_indent, ' ');
  RowSink sink(block, window, lead + content.lines.size());
  for (std::size_t k = 0; k < content.lines.size(); ++k) {
    // Skipping here saves copying the spans of rows outside the window.
    if (!sink.wanted()) {
      sink.skip();
      continue;
    }
    tui::Line row;
    if (k == 0) {
      row.push({time_text, muted});
      row.push({sender, sender_style});
      row.push(tui::Span(" "));
    } else {
      row.push(tui::Span(indent));
    }
    for (const tui::Span& s : content.lines[k].spans) row.push(s);
    sink.push(std::move(row));
  }
  place_images(block, content.image_slots, context.irc_indent, lead);
}

// Evens out the widths within a run of joined bubbles, so their edges don't jump by a cell or two.
// The answer for the whole run is stored in context.matched_widths, and later calls for its other
// bubbles return from there. Without matching, joining or a slot to store in, the natural width is
// used.
std::size_t bubble_matched_width(const MessageListContext& context, std::size_t index) {
  const std::size_t own = bubble_natural_width_cached(context, index);
  if (!context.state.settings.match_widths) return own;
  if (index < context.matched_widths.size() && context.matched_widths[index]) return *context.matched_widths[index];
  if (!context.join_rounded || index >= context.matched_widths.size()) return own;

  std::size_t first = index;
  // The walk goes at most 64 bubbles either way, so a run measured here has at most 129 and a long
  // chat does not cost a full scan.
  for (std::size_t steps = 0; first > 0 && steps < 64 && joins_previous(context, first); ++steps) --first;
  std::size_t last = index;
  for (std::size_t steps = 0; steps < 64 && last + 1 < context.messages.size() && joins_previous(context, last + 1);
       ++steps) {
    ++last;
  }
  const std::size_t n = last - first + 1;
  std::vector<std::size_t> w(n);
  for (std::size_t k = 0; k < n; ++k) w[k] = bubble_natural_width_cached(context, first + k);
  std::vector<std::size_t> envelope(n);
  std::vector<std::size_t> suffix(n);
  std::size_t running = 0;
  // The widest bubble from k to the end of the run.
  for (std::size_t k = n; k-- > 0;) suffix[k] = running = std::max(running, w[k]);
  running = 0;
  for (std::size_t k = 0; k < n; ++k) {
    running = std::max(running, w[k]);
    // The smaller of the widest before and the widest after, both counting k itself, which fills
    // dips between wider bubbles. Widths 10, 4, 12, 5 become 10, 10, 12, 5.
    envelope[k] = std::min(running, suffix[k]);
  }
  std::vector<std::size_t> result(n);
  std::size_t group_start = 0;
  // Gives the bubbles from group_start up to `end` the widest envelope among them and starts the
  // next group. The range must not be empty, which holds as the loop below starts at 1.
  const auto close = [&](std::size_t end) {
    const std::size_t widest = *std::max_element(envelope.begin() + group_start, envelope.begin() + end);
    for (std::size_t k = group_start; k < end; ++k) result[k] = widest;
    group_start = end;
  };
  for (std::size_t k = 1; k < n; ++k) {
    const std::size_t a = envelope[k - 1];
    const std::size_t b = envelope[k];
    // A jump of more than 3 cells starts a new group. From the envelope 10, 10, 12, 5 the first
    // three become 12 and the last stays 5. The test is between neighbours, so small steps add up:
    // 10, 13, 16 is one group of width 16.
    if ((a > b ? a - b : b - a) > 3) close(k);
  }
  close(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::optional<std::size_t>& slot = context.matched_widths[first + k];
    // A width already handed out is kept, even if this run would give another, so that drawn
    // neighbours go on agreeing.
    if (!slot) slot = result[k];
  }
  return *context.matched_widths[index];
}

// Lays out the text, settles the width, then draws the rows in one of two ways: plain rows with an
// end glyph on either side, or an octant canvas when the outline needs rounded corners or joins
// its neighbours. The sender's name goes in before the sink is made and the reactions after the
// bubble.
void bubble_rows(const MessageListContext& context, std::size_t index, MessageBlock& block, const RowWindow& window) {
  const core::MessageRecord& m = context.messages[index];
  const AppState& state = context.state;
  const theme::Theme& theme = context.view.theme;
  const std::size_t width = context.width;
  const bool outgoing = m.is_outgoing();

  const BubbleGeometry g = bubble_geometry(state, theme, m, width);
  if (!outgoing && !continues_group(context, index) && m.conversation.is_group()) {
    const std::string label =
        ui::truncate_to_width(ui::sanitize_control(sender_label(state, m), emoji_mode_of(state)), minus(width, 1))
            .to_string();
    tui::Line row;
    row.push(tui::Span(" "));
    row.push({label, Style{}.fg(name_colour(theme, m.sender)).add(Modifier::Bold)});
    block.lines.push_back(std::move(row));
  }
  const std::size_t t = bubble_text_width(g, widest_link_of(context, index), width);
  MessageLines content = bubble_content(context, index, t);
  // Only matched widths can widen a bubble beyond its own measure (the meta rows give the natural
  // width again), so the measure is skipped when nothing is matched.
  const bool matching = context.join_rounded && context.state.settings.match_widths;
  const std::size_t q = matching ? bubble_matched_width(context, index) : 0;
  const std::size_t w = bubble_meta_rows(content.lines, state, m, context.view, t, q);
  // Read after the call above, which is handed the lines, since the sink's total and the row
  // numbers below rest on this count.
  const std::size_t n = content.lines.size();

  const tui::Colour bubble = outgoing ? theme.surface_tinted : theme.surface;
  tui::Colour ink = theme.primary;
  if (!outgoing) {
    ink = name_colour(theme, m.sender);
    if (ink.is_reset()) ink = theme.text;
  }
  const Style fill = Style{}.bg(bubble);
  const Style bar = Style{}.fg(ink).bg(bubble);
  // The end glyphs lie outside the filled cells, so they take the bubble's colour as their
  // foreground and leave the background alone.
  const Style glyph = Style{}.fg(bubble);

  const bool joined_above = context.join_rounded && joins_previous(context, index);
  const bool joined_below = context.join_rounded && joins_previous(context, index + 1);
  // The canvas is skipped for the Bar shape and for a single row that joins nothing, which end
  // glyphs can round off by themselves.
  const bool simple = g.shape == BubbleShape::Bar || (!joined_above && !joined_below && n == 1);

  std::size_t image_column = 0;
  std::size_t rows_before = block.lines.size();
  // A canvas bubble gets an extra row for its rounded edge on a side that joins nothing. With 3
  // content rows joined above but not below, top is 0, bottom is 1 and the bubble takes 4 rows.
  const std::size_t top = simple || joined_above ? 0 : 1;
  const std::size_t bottom = simple || joined_below ? 0 : 1;
  RowSink sink(block, window, rows_before + top + n + bottom + (m.reactions.empty() ? 0 : 1));
  if (simple) {
    const BubbleSpan span = bubble_span(g, outgoing, w, width, false);
    image_column = span.offset + 1;
    for (std::size_t k = 0; k < n; ++k) {
      if (!sink.wanted()) {
        sink.skip();
        continue;
      }
      const tui::Line& content_line = content.lines[k];
      tui::Line row;
      if (span.offset > 0) row.push(tui::Span(std::string(span.offset, ' ')));
      // The bar is on the outer side: left for incoming, right for outgoing. The round caps are
      // private-use characters, so they need a font that has them.
      switch (g.shape) {
        case BubbleShape::Bar: row.push(outgoing ? tui::Span(" ", fill) : tui::Span("┃", bar)); break;
        case BubbleShape::Rounded: row.push({"\uE0B6", glyph}); break;
        case BubbleShape::Mixed: row.push(outgoing ? tui::Span("\uE0B6", glyph) : tui::Span("┃", bar)); break;
      }
      const std::size_t line_width = content_line.width();
      for (const tui::Span& s : content_line.spans) row.push({s.content, with_background(s.style, bubble)});
      // Fills short lines up to the common width, or the right edge would be ragged.
      if (w > line_width) row.push({std::string(w - line_width, ' '), fill});
      switch (g.shape) {
        case BubbleShape::Bar: row.push(outgoing ? tui::Span("┃", bar) : tui::Span(" ", fill)); break;
        case BubbleShape::Rounded: row.push({"\uE0B4", glyph}); break;
        case BubbleShape::Mixed: row.push(outgoing ? tui::Span("┃", bar) : tui::Span("\uE0B4", glyph)); break;
      }
      sink.push(std::move(row));
    }
  } else {
    const BubbleSpan span = bubble_span(g, outgoing, w, width, true);
    const std::size_t rows = top + n + bottom;
    std::optional<BubbleSpan> above;
    std::optional<BubbleSpan> below;
    if (joined_above) above = neighbour_span(context, index - 1);
    if (joined_below) below = neighbour_span(context, index + 1);
    // Wide enough for the neighbours as well: where one of them reaches further right, the corner
    // between the two bubbles is drawn in this block's rows.
    std::size_t canvas_width = span.edge;
    if (above) canvas_width = std::max(canvas_width, above->edge);
    if (below) canvas_width = std::max(canvas_width, below->edge);
    canvas_width = std::min<std::size_t>(canvas_width, 0xFFFF);
    // The canvas covers only the bubble's rows in the window, [first, last); rows from 0xFFFF on
    // are drawn blank.
    const std::uint64_t start = sink.next();
    const auto [window_begin, window_end] = sink.window();
    // Bubble rows are numbered from 0 here, while the window counts block rows. With start 2, 5
    // rows and a window of [4, 100), first is 2 and last is 5, so the canvas has 3 rows.
    const std::uint64_t first = std::clamp<std::uint64_t>(window_begin, start, start + rows) - start;
    const std::uint64_t last = std::max(std::clamp<std::uint64_t>(window_end, start, start + rows) - start, first);
    const std::uint64_t canvas_last = std::clamp<std::uint64_t>(last, first, std::max<std::uint64_t>(first, 0xFFFF));
    OctantCanvas canvas =
        octant_canvas_new(static_cast<std::uint16_t>(canvas_width),
                          static_cast<std::uint16_t>(std::min<std::uint64_t>(canvas_last - first, 0xFFFF)));
    // The canvas has 4 sub-rows per row, and its top is row `first`. With first at 2, a y of 3
    // becomes -5, above the canvas.
    const std::int64_t shift = 4 * static_cast<std::int64_t>(std::min<std::uint64_t>(first, 0x3FFFFFFF));
    const auto shifted = [shift](std::int32_t y) {
      return static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{y} - shift, -0x3FFFFFFF));
    };
    const auto rect = [&](const BubbleSpan& s, std::int32_t y0, std::int32_t y1) {
      // Columns count in half cells, and a round side is drawn in by one of them. Offset 26 and
      // edge 40, both round, give 53 to 79.
      return OctantRect{sub(2 * s.offset + (s.round_left ? 1 : 0)),
                        sub(minus(2 * s.edge, s.round_right ? 1 : 0)),
                        shifted(y0),
                        shifted(y1),
                        s.round_left,
                        s.round_right};
    };
    // The outline reaches one sub-row past the text on both sides. With 2 lines and both extra
    // rows it runs from 3 to 13, around text at 4 to 12. Joined above, it starts at -1, so its top
    // corners fall outside the canvas.
    octant_fill_rect(canvas, rect(span, top == 1 ? 3 : -1, sub((top + n) * 4 + 1)));
    // The neighbours overlap the seam by one sub-row, just as they do when drawing their own
    // blocks, so both sides of the seam show the same outline.
    if (above) octant_fill_rect(canvas, rect(*above, -5, 1));
    if (below) octant_fill_rect(canvas, rect(*below, sub(rows * 4) - 1, sub(rows * 4) + 5));

    image_column = span.offset + 1 + g.left_pad;
    // Image slots count from the first text row, which lies below the extra top row.
    rows_before += top;
    const auto cell = [&](LineBuilder& builder, std::size_t column, std::size_t row) {
      // Maps a bubble row to a canvas row, which is valid for rows in the window. From 0xFFFF on
      // it asks for the row just past the canvas, which draws blank.
      const std::size_t canvas_row = row >= 0xFFFF ? canvas.rows : row - first;
      octant_cell_push(canvas, builder, static_cast<std::uint16_t>(std::min<std::size_t>(column, 0xFFFF)),
                       static_cast<std::uint16_t>(canvas_row), fill, glyph);
    };
    for (std::size_t y = 0; y < rows; ++y) {
      if (!sink.wanted()) {
        sink.skip();
        continue;
      }
      LineBuilder builder;
      if (y < top || y >= top + n) {
        for (std::size_t c = 0; c < canvas_width; ++c) cell(builder, c, y);
      } else {
        const tui::Line& content_line = content.lines[y - top];
        // The cells beside the bubble come from the canvas too, not from plain spaces, as a wider
        // neighbour's corner can reach into them.
        for (std::size_t c = 0; c < span.offset; ++c) cell(builder, c, y);
        if (span.round_left) {
          cell(builder, span.offset, y);
        } else {
          line_push(builder, "┃", bar);
        }
        if (g.left_pad > 0) line_push(builder, std::string(g.left_pad, ' '), fill);
        const std::size_t line_width = content_line.width();
        for (const tui::Span& s : content_line.spans) line_push(builder, s.content, with_background(s.style, bubble));
        const std::size_t trailing = minus(w, line_width) + g.right_pad;
        if (trailing > 0) line_push(builder, std::string(trailing, ' '), fill);
        if (span.round_right) {
          cell(builder, span.edge - 1, y);
        } else {
          line_push(builder, "┃", bar);
        }
        for (std::size_t c = span.edge; c < canvas_width; ++c) cell(builder, c, y);
      }
      sink.push(line_finish(builder));
    }
  }
  place_images(block, content.image_slots, image_column, rows_before);

  if (!m.reactions.empty()) {
    // Cut to leave one free cell on either side. An outgoing row 6 cells wide in 40 gets 33 spaces
    // before it and ends one cell short of the right edge.
    const std::string r =
        ui::truncate_to_width(reactions_text(m.reactions, emoji_mode_of(state)), minus(width, 2)).to_string();
    const std::size_t rw = tui::text_width(r);
    tui::Line row;
    if (outgoing) {
      if (width > rw + 1) row.push(tui::Span(std::string(width - (rw + 1), ' ')));
    } else {
      row.push(tui::Span(" "));
    }
    row.push({r, muted_style(theme)});
    sink.push(std::move(row));
  }
}

}  // namespace ovla::app::views
