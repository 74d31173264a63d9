#pragma once
// TEMPORARY: the drawing operation of the welcome screen, as the
// root view and the messages pane call them, until their own headers land. Each declaration moves out when its real one arrives.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/frame.hpp"
// Landed: overlay_view, image_cell, palette_box, welcome_screen.
#include "app/views/image_cells.hpp"
#include "app/views/overlay_frame.hpp"
#include "app/views/palette_box.hpp"
#include "app/views/welcome.hpp"
#include "app/views/palette_box.hpp"

namespace ovla::app::views {


}  // namespace ovla::app::views
