#pragma once
// The conversation info panel: the right column with the open conversation's name and kind, phone
// or members, notifications, list state, latest files and links.

#include <optional>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/buffer.hpp"
#include "platform/tui/line.hpp"

namespace ovla::app::views {

// " " + the text sanitised in `emoji_mode` and cut to `width` cells, in `style`.
tui::Line info_line(std::size_t width, std::string_view text, const tui::Style& style, std::uint8_t emoji_mode);

// The summary of one attachment ("voice note · 1:05", "a.txt · 2.0 KB").
std::string attachment_summary(const core::AttachmentRecord& attachment);

void info_panel_view(tui::Buffer& buffer, const tui::Rect& area, const AppState& state, const ViewContext& context);

}  // namespace ovla::app::views
