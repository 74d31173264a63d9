#include "app/views/root_view.hpp"

#include "app/ui/emoji/modes.hpp"

namespace ovla::app::views {

void root_view(HitAreas& hits, tui::Frame& frame, const AppState& state, const ViewContext& context) {
  (void)hits;
  (void)frame;
  (void)context;
  ui::set_current_emoji_mode(state.emoji_mode.full ? ui::emoji_mode_full : ui::emoji_mode_compatible);
}

}  // namespace ovla::app::views
