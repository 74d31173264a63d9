#pragma once
// The reaction picker: a row of quick reactions, or the emoji search list once a search text is
// present, anchored on its message.

#include <cstddef>

#include "app/state/app_state.hpp"
#include "app/ui/emoji/search.hpp"
#include "app/views/overlay_frame.hpp"

namespace ovla::app::views {

void reaction_picker_overlay(tui::Buffer& buffer, const AppState& state, const theme::Theme& theme,
                             const OverlayAnchor& anchor, const Overlay::ReactionPicker& picker);

// Display width of the emoji sanitised in `emoji_mode` plus that of the label plus 7.
std::size_t emoji_result_width(const ui::EmojiMatch& match, std::uint8_t emoji_mode);

}  // namespace ovla::app::views
