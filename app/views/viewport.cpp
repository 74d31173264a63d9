/*
 * Draws the visible part of the open conversation and records which message each screen row
 * belongs to. It numbers the rows of the built blocks from the oldest, picks the last visible row
 * (from the newest message, the scroll anchor or a selection to reveal) and derives the first one
 * from the height. The rows are then painted as one paragraph, and highlight, pictures and the
 * "more below" marker follow in that order, each working on what the earlier steps left in the
 * buffer or the hit areas.
 */
#include "app/views/viewport.hpp"

#include <algorithm>
#include <limits>

#include "app/views/image_cells.hpp"
#include "app/views/list_context.hpp"
#include "app/views/message_list.hpp"
#include "app/views/overlay_frame.hpp"
#include "platform/text/utf8.hpp"
#include "platform/tui/paragraph.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

bool same_key(const core::MessageRecord& m, const MessageKey& key) { return message_key(m) == key; }

// Index of the newest loaded message with this key.
std::optional<std::size_t> find_key(const std::vector<core::MessageRecord>& messages, const MessageKey& key) {
  // Searches from the end so that a duplicate key gives the newest message. The test runs before
  // the decrement, so an empty list is skipped without the unsigned index wrapping.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (same_key(messages[i], key)) return i;
  }
  return std::nullopt;
}

// The bubble-shape characters a highlighted row clears outside a bubble.
bool bubble_shape_symbol(std::string_view symbol) {
  if (symbol.empty()) return false;
  const platform::text::Decoded d = platform::text::decode_at(symbol, 0);
  // Only a symbol of exactly one code point can match; one with combining marks after it is left
  // alone.
  if (d.length != symbol.size()) return false;
  const char32_t c = d.code_point;
  return c == 0x2580 || c == 0x2582 || c == 0x2584 || c == 0x2586 || c == 0x258C || c == 0x2590 ||
         (c >= 0x2596 && c <= 0x259F) || c == 0x1CEA0 || c == 0x1CEA3 || c == 0x1CEA8 || c == 0x1CEAB ||
         (c >= 0x1CD00 && c <= 0x1CDE5) || c == 0x1FB82 || c == 0x1FB85 || c == 0x1FBE6 || c == 0x1FBE7 ||
         (c >= 0x1FBEC && c <= 0x1FBEF) || c == 0xE0B4 || c == 0xE0B6;
}

// A subtraction overflows only when the signs differ, so the sign of b tells the direction:
// subtracting a negative number overflows upwards and gives the maximum.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// Needs lo <= hi. The caller's bounds keep this, since lo is min(total, height) - 1 and hi is
// total - 1 with total above zero.
std::int64_t clamp_row(std::int64_t t, std::int64_t lo, std::int64_t hi) { return std::clamp(t, lo, hi); }

}  // namespace

void message_viewport(tui::Buffer& buffer, const tui::Rect& area, const AppState& state, const ViewContext& context,
                      Pane focus, HitAreas& hits) {
  if (!state.open) return;
  const theme::Theme& theme = context.theme;
  const std::vector<core::MessageRecord>& messages = state.open->messages;
  // Leaves one column free on each side; the selection bar uses the left one. Areas narrower than
  // two columns get width 0 instead of wrapping round.
  const tui::Rect content{static_cast<std::uint16_t>(std::min(area.x + 1, 0xFFFF)), area.y,
                          static_cast<std::uint16_t>(area.width >= 2 ? area.width - 2 : 0), area.height};
  const std::size_t width = content.width;
  const std::size_t height = content.height;
  // Reset before the early returns below, so a conversation without rows leaves no row keys from
  // before.
  hits.history_start_visible = true;
  hits.message_rows.clear();
  hits.message_below.reset();

  if (messages.empty()) {
    const std::string_view text = state.open->first_page_pending ? "Loading…" : "No messages yet";
    const std::size_t w = tui::text_width(text);
    const std::size_t left = width > w ? (width - w) / 2 : 0;
    tui::Paragraph(tui::Line(std::string(text), muted_style(theme)))
        .render(tui::Rect{static_cast<std::uint16_t>(std::min<std::size_t>(content.x + left, 0xFFFF)), content.y,
                          static_cast<std::uint16_t>(width - left), std::min<std::uint16_t>(content.height, 1)},
                buffer);
    return;
  }

  const MessageListContext list = message_list_context(state, context, width);
  // An anchor whose message is not loaded counts as no anchor, and the view then follows the
  // newest message.
  const std::optional<std::size_t> anchor =
      state.open->scroll_anchor ? find_key(messages, *state.open->scroll_anchor) : std::nullopt;
  const auto& selection = state.open->selection;
  const std::optional<std::size_t> selected =
      selection && selection->reveal ? find_key(messages, selection->message) : std::nullopt;

  // The blocks built, oldest first, with the index of the first one's message.
  std::vector<MessageBlock> blocks;
  std::uint64_t total = 0;
  std::uint64_t top = 0;
  std::uint64_t bottom = 0;  // last visible row
  // Only the rows that can show are made: a block is measured in full but made only in part.
  if (!anchor && !selected) {
    // Works from the newest message back until the area is full. With height 10 and blocks of 4, 3
    // and 8 rows the windows are the last 10, 6 and 3 rows; total becomes 15 and top 5. The break
    // keeps height - total from wrapping.
    std::size_t i = messages.size();
    while (i > 0) {
      --i;
      blocks.push_back(message_block(list, i, RowWindow::last(height - total)));
      total += blocks.back().rows;
      if (total >= height) break;
    }
    std::reverse(blocks.begin(), blocks.end());
    hits.history_start_visible = i == 0 && total <= height;
    // Without rows there is no last row, and total - 1 below would wrap.
    if (total == 0) return;
    top = total > height ? total - height : 0;
    bottom = total - 1;
  } else {
    // Running totals: ends[i] is one past the last row of message i. All messages are measured
    // here because the anchor and the selection can lie anywhere.
    std::vector<std::uint64_t> ends;  // P[i]
    for (std::size_t i = 0; i < messages.size(); ++i) {
      blocks.push_back(message_block(list, i, RowWindow::none()));
      total += blocks.back().rows;
      ends.push_back(total);
    }
    if (total == 0) return;
    // The bottom row may not go above lo, or blank space would show over the first message: 30
    // rows in a height of 10 give the range 9 to 29.
    const std::int64_t lo =
        std::max<std::int64_t>(static_cast<std::int64_t>(std::min<std::uint64_t>(total, height)) - 1, 0);
    const std::int64_t hi = static_cast<std::int64_t>(total) - 1;
    std::int64_t b = hi;
    if (anchor) {
      const std::int64_t last_row = ends[*anchor] == 0 ? 0 : static_cast<std::int64_t>(ends[*anchor]) - 1;
      // A positive offset moves the view towards older messages: an anchor ending at row 20 with
      // offset 3 puts the bottom at row 17.
      b = clamp_row(saturating_sub(last_row, state.open->scroll_offset), lo, hi);
    }
    if (selected) {
      const std::int64_t first = *selected == 0 ? 0 : static_cast<std::int64_t>(ends[*selected - 1]);
      const std::int64_t last = static_cast<std::int64_t>(ends[*selected]) - 1;
      // Moves the view only as far as needed. With height 10 and b = 17 the view is rows 8 to 17:
      // a selection on rows 16 to 20 moves b to 20, one on rows 5 to 7 moves it to 14 so that row
      // 5 is on top. One that is fully visible changes nothing.
      const std::int64_t view_top = std::max<std::int64_t>(b + 1 - static_cast<std::int64_t>(height), 0);
      if (first >= view_top && b < last) {
        b = clamp_row(last, lo, hi);
      } else if (first < view_top) {
        b = clamp_row(first + static_cast<std::int64_t>(height) - 1, lo, hi);
      }
    }
    bottom = static_cast<std::uint64_t>(b);
    top = bottom + 1 > height ? bottom + 1 - height : 0;
    // The blocks that show are made again with their visible rows.
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::uint64_t end = ends[i];
      if (end > top && start <= bottom) {
        // The range counts from the block's own first row and excludes its end: a block on rows 6
        // to 11 in a view of 8 to 17 is made for the range 2 to 6.
        blocks[i] =
            message_block(list, i, RowWindow::range(std::max(start, top) - start, std::min(end, bottom + 1) - start));
      }
      start = end;
    }
    hits.history_start_visible = top == 0;
    if (bottom < total - 1) {
      // Finds the first total greater than bottom, which is the message holding that row. With
      // ends 4, 9, 15 and bottom 9 it is the third message, with 15 - 1 - 9 = 5 rows below.
      const std::size_t m = static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), bottom) - ends.begin());
      hits.message_below = MessageBelow{message_key(messages[m]), ends[m] - 1 - bottom};
    }
  }

  // The visible rows with their keys; blank padding above when they don't fill the area.
  const std::uint64_t visible = bottom - top + 1;
  const std::uint64_t padding = height > visible ? height - visible : 0;
  std::vector<tui::Line> rows;
  rows.reserve(height);
  // Rows and row keys grow in step here and below, so entry r of the keys describes row r of the
  // area.
  for (std::uint64_t p = 0; p < padding; ++p) {
    rows.emplace_back();
    hits.message_rows.emplace_back();
  }
  struct Placed {
    // Points into a block, so the vector of blocks must not change while this is in use.
    const ImagePlacement* placement;
    std::int64_t block_start;  // row number of the block's first row
  };
  std::vector<Placed> images;
  std::uint64_t row = 0;
  for (MessageBlock& block : blocks) {
    const std::uint64_t start = row;
    const std::uint64_t end = row + block.rows;
    row = end;
    if (end <= top || start > bottom) continue;
    for (const ImagePlacement& p : block.image_placements) images.push_back({&p, static_cast<std::int64_t>(start)});
    for (std::uint64_t r = std::max(start, top); r < end && r <= bottom; ++r) {
      const std::size_t within = static_cast<std::size_t>(r - start);
      // The lines begin at the block's first made row, hence the offset. Each line is moved out,
      // as it is used just once.
      rows.push_back(std::move(block.lines[within - block.first_row]));
      // Lead rows and blocks without a message get an empty key, so they belong to no message and
      // are not highlighted.
      if (block.message && within >= block.lead_rows) {
        hits.message_rows.emplace_back(*block.message);
      } else {
        hits.message_rows.emplace_back();
      }
    }
  }
  tui::Paragraph(std::move(rows)).render(content, buffer);

  // Selection highlight.
  if (selection && focus == Pane::Messages) {
    for (std::size_t r = 0; r < hits.message_rows.size() && r < 65536; ++r) {
      if (hits.message_rows[r] != selection->message) continue;
      const std::uint16_t y = static_cast<std::uint16_t>(std::min<std::size_t>(area.y + r, 0xFFFF));
      for (std::uint16_t x = area.x; x < area.right(); ++x) {
        tui::Cell* cell = buffer.cell({x, y});
        if (!cell) continue;
        // A shape glyph on a bubble's own surface colour is kept; elsewhere it would stand out
        // against the highlight.
        if (bubble_shape_symbol(cell->symbol) && cell->bg != theme.surface_tinted && cell->bg != theme.surface) {
          cell->symbol = " ";
        }
        if (theme.terminal_palette) {
          cell->modifiers = cell->modifiers | Modifier::Reversed;
        } else {
          cell->bg = theme.background_element;
        }
      }
      // The bar comes after the loop because its glyph is itself one of the shapes that the loop
      // blanks.
      if (tui::Cell* cell = buffer.cell({area.x, y})) {
        cell->symbol = "▌";
        cell->fg = theme.primary;
      }
    }
  }

  // Inline images.
  const bool marker = hits.message_below.has_value() && height > 0;
  // The marker takes the last row, so pictures must end above it.
  const tui::Rect image_area{content.x, content.y, content.width,
                             static_cast<std::uint16_t>(marker ? content.height - 1 : content.height)};
  const bool hide = state.palette.has_value() || state.overlay.has_value();
  for (const Placed& placed : images) {
    const ImagePlacement& p = *placed.placement;
    // Row of the picture relative to the view, negative when it starts above: block start 6,
    // picture row 1 and top 8 give -1.
    const std::int64_t r0 = placed.block_start + p.row - static_cast<std::int64_t>(top);
    if (r0 + p.rows <= 0 || r0 >= static_cast<std::int64_t>(visible)) continue;
    // The picture's top is passed on as a 16-bit value, so rows outside that range are skipped
    // before the cast.
    if (r0 < std::numeric_limits<std::int16_t>::min() || r0 > std::numeric_limits<std::int16_t>::max()) continue;
    const std::int64_t top_row = r0 + static_cast<std::int64_t>(padding);
    if (top_row > std::numeric_limits<std::int16_t>::max()) continue;
    image_cell(buffer, state, context, hits, image_area, p.column, static_cast<std::int16_t>(top_row), p.columns,
               p.rows, p.path ? std::optional<std::string_view>(*p.path) : std::nullopt, hide);
  }

  // Bottom-row marker.
  if (marker) {
    std::string text;
    const std::uint32_t unread = state.open->new_below;
    if (unread == 0) {
      text = " ↓ more below ";
    } else if (unread == 1) {
      text = " ↓ 1 new message ";
    } else {
      text = " ↓ " + std::to_string(unread) + " new messages ";
    }
    // Capped at the width so that the right-aligned marker cannot start left of the content: 17
    // cells in a width of 40 start 23 cells in.
    const std::size_t c = std::min<std::size_t>({tui::text_width(text), 0xFFFF, width});
    Style style;
    if (unread == 0) {
      style = Style{}.fg(theme.text).bg(theme.background_element);
    } else if (theme.terminal_palette) {
      // Reversing puts the info colour behind the text without needing a background colour from
      // the theme.
      style = Style{}.fg(theme.info).bg(tui::Colour::reset()).add(Modifier::Bold | Modifier::Reversed);
    } else {
      style = Style{}.fg(theme.background).bg(theme.info).add(Modifier::Bold);
    }
    const tui::Rect marker_area{static_cast<std::uint16_t>(content.x + width - c),
                                static_cast<std::uint16_t>(area.y + area.height - 1), static_cast<std::uint16_t>(c), 1};
    tui::Paragraph(tui::Line(text, style)).render(marker_area, buffer);
  }
}

}  // namespace ovla::app::views
