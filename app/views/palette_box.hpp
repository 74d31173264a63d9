#pragma once
// The command palette box: a centred box over the frame with the query line, an explanatory note
// and the visible window of the result rows.

#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/frame.hpp"

namespace ovla::app::views {

// "Command palette", or the titles of the pages entered (the root page left out) joined by " › ".
std::string palette_title(const std::vector<PaletteSection>& stack);

// Draws the open palette, places the cursor in its query and fills hits.palette_areas.
void palette_box(tui::Frame& frame, const AppState& state, const ViewContext& context, HitAreas& hits);

// The note, sanitised in `emoji_mode`, laid into at most two lines of `width` cells.
std::vector<std::string> palette_note_lines(std::string_view note, std::size_t width, std::uint8_t emoji_mode);

}  // namespace ovla::app::views
