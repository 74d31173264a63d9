#pragma once
// The message viewport: stacks the blocks of the open conversation's messages, decides which rows
// are visible (the newest, around the scroll anchor, or keeping the selection in view), draws the
// selection highlight, the bottom-row marker and the inline images, and reports row keys.

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "platform/tui/buffer.hpp"

namespace ovla::app::views {

void message_viewport(tui::Buffer& buffer, const tui::Rect& area, const AppState& state, const ViewContext& context,
                      Pane focus, HitAreas& hits);

}  // namespace ovla::app::views
