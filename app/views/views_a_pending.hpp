#pragma once
// TEMPORARY: the drawing operations of the overlays, the command palette box, the welcome screen,
// inline image cells and the octant canvas, as the root view, the messages pane and the bubbles
// call them, until their own headers land. Each declaration moves out when its real one arrives.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/frame.hpp"
// Landed: overlay_view, image_cell.
#include "app/views/image_cells.hpp"
#include "app/views/overlay_frame.hpp"

namespace ovla::app::views {

// Draws the command palette box (and sets the cursor in its input); fills hits.palette_areas.
void palette_box(tui::Frame& frame, const AppState& state, const ViewContext& context, HitAreas& hits);

// The pane shown while no conversation is open.
void welcome_screen(tui::Buffer& buffer, const tui::Rect& pane, const AppState& state, const ViewContext& context,
                    Pane effective_focus, HitAreas& hits);

}  // namespace ovla::app::views
