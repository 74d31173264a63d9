// TEMPORARY definitions of views_b_pending.hpp, until the bubble drawing's own land.

#include "app/views/views_b_pending.hpp"

namespace ovla::app::views {

void line_push(LineBuilder& builder, std::string_view text, const platform::tui::Style& style) {
  if (!(style == builder.pending_style)) {
    if (!builder.pending.empty()) builder.spans.emplace_back(std::move(builder.pending), builder.pending_style);
    builder.pending.clear();
    builder.pending_style = style;
  }
  builder.pending.append(text);
}

}  // namespace ovla::app::views
