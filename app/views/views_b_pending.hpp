#pragma once
// TEMPORARY: the line builder of the bubble drawing, as the octant canvas appends to it, until
// its own header lands; then this file goes.

#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/line.hpp"
#include "platform/tui/style.hpp"

namespace ovla::app::views {

// A line being drawn cell by cell: the finished spans and the pending run with its style.
struct LineBuilder {
  std::vector<platform::tui::Span> spans;
  std::string pending;
  platform::tui::Style pending_style;
};

// Appends `text` in `style`: a different style closes the pending run as a span first.
void line_push(LineBuilder& builder, std::string_view text, const platform::tui::Style& style);

}  // namespace ovla::app::views
