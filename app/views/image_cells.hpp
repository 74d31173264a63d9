#pragma once
// Pictures inside messages and previews: the prepared picture when there is one, otherwise a quiet
// placeholder ("downloading…", "loading image…", "image unavailable"), and the preparation
// requests the event loop hands to the image service after the frame.

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"

namespace ovla::app::views {

// Draws the picture of `path` (columns × rows cells, its left column inside `image_area` and its
// top row relative to it, negative when it starts above) or its placeholder, clipped to
// `image_area`. `hide` is set while the palette or an overlay is drawn over the messages.
void image_cell(tui::Buffer& buffer, const AppState& state, const ViewContext& context, HitAreas& hits,
                const tui::Rect& image_area, std::uint16_t column, std::int16_t top, std::uint16_t columns,
                std::uint16_t rows, std::optional<std::string_view> path, bool hide);

// Blank cells on the panel background over `area`, with `label` centred in the muted style when
// the area is at least 4 cells wide.
void image_placeholder(tui::Buffer& buffer, const tui::Rect& area, std::string_view label, const theme::Theme& theme);

// The colour depth the frame is drawn in.
theme::ColourDepth frame_colour_depth(const AppState& state);

}  // namespace ovla::app::views
