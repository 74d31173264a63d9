#pragma once
// How wide a bubble is: its shape and padding, the widest text it may hold (a long link may widen
// it), the meta row (edit mark, time, status) with the content width it yields, the natural width
// of a message with its per-frame cache, and the line builder the bubble drawing composes rows
// with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/theme/theme.hpp"
#include "app/views/content_lines.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/line.hpp"
#include "platform/tui/style.hpp"

namespace ovla::app::views {

struct MessageListContext;

enum class BubbleShape : std::uint8_t { Rounded, Bar, Mixed };

struct BubbleGeometry {
  std::size_t left_pad = 0;
  std::size_t right_pad = 0;
  std::size_t text_width = 1;
  BubbleShape shape = BubbleShape::Bar;
  bool operator==(const BubbleGeometry&) const = default;
};

// The geometry of `message`'s bubble in a message area `width` cells wide.
BubbleGeometry bubble_geometry(const AppState& state, const theme::Theme& theme, const core::MessageRecord& message,
                               std::size_t width);

// The wrapping width of the message's content: the geometry's text width, widened up to the
// area less the bubble's edges and padding by a link that would not fit it.
std::size_t bubble_text_width(const BubbleGeometry& geometry, const core::MessageRecord& message, std::size_t width,
                              std::uint8_t emoji_mode);
// The same with the width of the body's widest link known (0 without a body).
std::size_t bubble_text_width(const BubbleGeometry& geometry, std::size_t widest_link, std::size_t width);
// The width of the widest link in message `index`'s body, through the frame's look-up of the
// body; 0 without a body.
std::size_t widest_link_of(const MessageListContext& context, std::size_t index);

// Appends the meta row (or the meta on the last line) to `lines`; returns the content width.
std::size_t bubble_meta_rows(ContentLines& lines, const AppState& state, const core::MessageRecord& message,
                             const ViewContext& context, std::size_t max_width, std::size_t min_width);
std::size_t bubble_meta_rows(std::vector<platform::tui::Line>& lines, const AppState& state,
                             const core::MessageRecord& message, const ViewContext& context, std::size_t max_width,
                             std::size_t min_width);

// The natural content width of loaded message `index` (0 past the last one).
std::size_t bubble_natural_width(const MessageListContext& context, std::size_t index);
// The same through the context's per-frame cache (computed directly when the context has none).
std::size_t bubble_natural_width_cached(const MessageListContext& context, std::size_t index);

// A line being drawn cell by cell: the finished spans and the pending run with its style.
struct LineBuilder {
  std::vector<platform::tui::Span> spans;
  std::string pending;
  platform::tui::Style pending_style;
};

// All three colours and both modifier sets equal.
inline bool style_eq(const platform::tui::Style& a, const platform::tui::Style& b) { return a == b; }

// Appends `text` in `style`: a different style closes the pending run as a span first.
inline void line_push(LineBuilder& builder, std::string_view text, const platform::tui::Style& style) {
  if (!style_eq(style, builder.pending_style)) {
    if (!builder.pending.empty()) builder.spans.emplace_back(std::move(builder.pending), builder.pending_style);
    builder.pending.clear();
    builder.pending_style = style;
  }
  builder.pending.append(text);
}

// The finished line; an unstyled pending run loses its trailing white space. Leaves the builder
// empty.
platform::tui::Line line_finish(LineBuilder& builder);

}  // namespace ovla::app::views
