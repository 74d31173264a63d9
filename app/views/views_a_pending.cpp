// TEMPORARY definitions of the operations declared in views_a_pending.hpp, until the real ones
// land: each draws nothing (the octant canvas and image cells excepted where noted).

#include "app/views/views_a_pending.hpp"

namespace ovla::app::views {

void palette_box(tui::Frame&, const AppState&, const ViewContext&, HitAreas&) {}

void welcome_screen(tui::Buffer&, const tui::Rect&, const AppState&, const ViewContext&, Pane, HitAreas&) {}

}  // namespace ovla::app::views
