#pragma once
// The conversation list: the left column, listing the conversations in sections with unread,
// muted and typing marks, the highlighted conversation, and the switch to and from the archive.

#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/buffer.hpp"
#include "platform/tui/line.hpp"

namespace ovla::app::views {

// One line of the list as built for a frame.
struct ListLine {
  tui::Line line;
  bool highlighted = false;
  ListTarget target;
};

// The lines of the list for an inner width of `width` cells (before scrolling).
std::vector<ListLine> conversation_list_lines(const AppState& state, const ViewContext& context, std::size_t width);

// Draws the list into `area`; fills the list's fields of `hits`.
void conversation_list_view(tui::Buffer& buffer, const tui::Rect& area, const AppState& state,
                            const ViewContext& context, HitAreas& hits);

}  // namespace ovla::app::views
