#pragma once
// The About box: name and version, description, update notice, addresses, licence and credits,
// configuration and data locations, and the logo.

#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/line.hpp"

namespace ovla::app::views {

// The box's lines, in order.
std::vector<tui::Line> about_lines(const AppState& state, const theme::Theme& theme);

void about_overlay(tui::Buffer& buffer, const tui::Rect& screen, const AppState& state, const theme::Theme& theme);

}  // namespace ovla::app::views
