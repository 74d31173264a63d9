/*
 * Works out how wide a message bubble is and where its time, edit note and status mark go.
 * bubble_geometry picks the shape, side padding and normal wrap width; bubble_text_width widens
 * that for a long link; bubble_meta_rows adds the meta text to the wrapped lines and returns the
 * final width. bubble_natural_width runs these steps on throwaway content just to learn the width,
 * and its cached form keeps the result in the list context.
 */
#include "app/views/bubble_geometry.hpp"

#include <algorithm>

#include "app/state/lookups.hpp"
#include "app/ui/bubbles/wrap.hpp"
#include "app/ui/text/links.hpp"
#include "app/ui/text/sanitize.hpp"
#include "app/views/content_lines.hpp"
#include "app/views/list_context.hpp"
#include "app/views/wrapped_bodies.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app::views {
namespace {

using tui::Modifier;
using tui::Style;

// Subtraction that stops at 0, since size_t would wrap on narrow widths.
std::size_t minus(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

}  // namespace

BubbleGeometry bubble_geometry(const AppState& state, const theme::Theme& theme, const core::MessageRecord& message,
                               std::size_t width) {
  BubbleGeometry g;
  const bool outgoing = message.is_outgoing();
  const std::size_t pad = state.settings.bubble_padding ? 1 : 0;
  // With the terminal's own palette the style setting is ignored and no padding is set.
  if (theme.terminal_palette) {
    g.shape = BubbleShape::Bar;
  } else {
    BubbleStyle style = message_settings(state).bubble_style;
    if (style == BubbleStyle::Auto) style = state.terminal_check.report.kitty ? BubbleStyle::Rounded : BubbleStyle::Bar;
    switch (style) {
      case BubbleStyle::Rounded:
        g.shape = BubbleShape::Rounded;
        g.left_pad = pad;
        g.right_pad = pad;
        break;
      case BubbleStyle::Mixed:
        // Padding goes to one side: left for outgoing messages, right for incoming.
        g.shape = BubbleShape::Mixed;
        (outgoing ? g.left_pad : g.right_pad) = pad;
        break;
      default: g.shape = BubbleShape::Bar; break;
    }
  }
  // Three quarters of the width, at least 20 but not above the width itself: 100 gives 75, 24
  // gives 20, 15 gives 15.
  const std::size_t most = std::min(width, std::max<std::size_t>(20, width * 75 / 100));
  g.text_width = std::max<std::size_t>(minus(most, g.left_pad + g.right_pad + 2), 1);
  return g;
}

std::size_t bubble_text_width(const BubbleGeometry& geometry, const core::MessageRecord& message, std::size_t width,
                              std::uint8_t emoji_mode) {
  return bubble_text_width(geometry, message.body ? widest_link_width(message, emoji_mode) : 0, width);
}

std::size_t bubble_text_width(const BubbleGeometry& geometry, std::size_t widest_link, std::size_t width) {
  const std::size_t room = std::max<std::size_t>(minus(width, geometry.left_pad + geometry.right_pad + 2), 1);
  // For width 100 and one pad column on both sides the room is 96 and the normal width 71: a link
  // of 90 gives 90, one of 120 gives 96, one of 40 leaves 71.
  return widest_link > geometry.text_width ? std::min(room, widest_link) : geometry.text_width;
}

std::size_t widest_link_of(const MessageListContext& context, std::size_t index) {
  KeptBody* body = message_body(context, index);
  return body ? widest_link_width(*body) : 0;
}

std::size_t bubble_meta_rows(std::vector<tui::Line>& lines, const AppState& state, const core::MessageRecord& message,
                             const ViewContext& context, std::size_t max_width, std::size_t min_width) {
  ContentLines content;
  for (tui::Line& line : lines) content.push_back(std::move(line));
  const std::size_t w = bubble_meta_rows(content, state, message, context, max_width, min_width);
  lines = content.to_vector();
  return w;
}

std::size_t bubble_meta_rows(ContentLines& lines, const AppState& state, const core::MessageRecord& message,
                             const ViewContext& context, std::size_t max_width, std::size_t min_width) {
  const theme::Theme& theme = context.theme;
  Style quiet = Style{}.fg(theme.text_muted);
  if (theme.terminal_palette) quiet = quiet.add(Modifier::Dim);
  std::vector<tui::Span> meta;
  const std::optional<std::string> time = message_time_text(state, message, context);
  if (message.edited_at && !message.deleted) meta.emplace_back(time ? "edited " : "edited", quiet);
  if (time) meta.emplace_back(*time, quiet);
  if (message.status) {
    auto [text, style] = status_mark(status_shown(message), theme);
    // Leading spaces in the mark are dropped when no text stands before it to be kept apart from.
    if (meta.empty()) text.erase(0, text.find_first_not_of(' '));
    meta.emplace_back(std::move(text), style);
  }
  const std::size_t widest = lines.widest();
  if (meta.empty()) return std::max(std::min(widest, max_width), min_width);

  std::size_t meta_width = 0;
  for (const tui::Span& span : meta) meta_width += span.width();
  if (!lines.empty()) {
    const std::size_t last = lines.back().width();
    // The last line is shared only if a gap of at least 2 fits. With widest 30, last 10 and meta 5
    // the width stays 30, and 15 spaces push the meta to the right edge.
    if (last + meta_width + 2 <= max_width) {
      const std::size_t w = std::max({widest, last + meta_width + 2, min_width});
      lines.back().spans.emplace_back(std::string(w - last - meta_width, ' '));
      for (tui::Span& span : meta) lines.back().spans.push_back(std::move(span));
      return w;
    }
  }
  // Otherwise the meta gets its own right-aligned row: with a limit of 40, a single line of 38 and
  // meta of 5, the width is 38 and 33 spaces come first.
  const std::size_t w = std::max(std::min(std::max(widest, meta_width), max_width), min_width);
  tui::Line row;
  row.spans.emplace_back(std::string(minus(w, meta_width), ' '));
  for (tui::Span& span : meta) row.spans.push_back(std::move(span));
  lines.push_back(std::move(row));
  return w;
}

std::size_t bubble_natural_width(const MessageListContext& context, std::size_t index) {
  if (index >= context.messages.size()) return 0;
  const core::MessageRecord& message = context.messages[index];
  const BubbleGeometry g = bubble_geometry(context.state, context.view.theme, message, context.width);
  const std::size_t t = bubble_text_width(g, widest_link_of(context, index), context.width);
  // bubble_meta_rows alters the lines, so it is given this local content; the minimum of 0 keeps
  // the result from being widened.
  MessageLines content = bubble_content(context, index, t);
  return bubble_meta_rows(content.lines, context.state, message, context.view, t, 0);
}

std::size_t bubble_natural_width_cached(const MessageListContext& context, std::size_t index) {
  // Nothing here empties a slot once filled, so the slots must belong to the same messages and
  // width as the context. An index beyond them is computed without being stored.
  if (index >= context.natural_widths.size()) return bubble_natural_width(context, index);
  std::optional<std::size_t>& cell = context.natural_widths[index];
  if (!cell) cell = bubble_natural_width(context, index);
  return *cell;
}

tui::Line line_finish(LineBuilder& builder) {
  // Only unstyled trailing space is trimmed; styled space can be visible, for example through a
  // background colour.
  if (style_eq(builder.pending_style, Style{})) builder.pending.resize(ui::trim_end_len(builder.pending));
  if (!builder.pending.empty()) builder.spans.emplace_back(std::move(builder.pending), builder.pending_style);
  tui::Line line(std::move(builder.spans));
  // Moved-from members have unspecified contents; clearing them makes the builder ready for the
  // next line.
  builder.spans.clear();
  builder.pending.clear();
  builder.pending_style = Style{};
  return line;
}

}  // namespace ovla::app::views
