// TEMPORARY definitions of views_b_pending.hpp, until the bubble drawing's own land.

#include "app/views/views_b_pending.hpp"

namespace ovla::app::views {


}  // namespace ovla::app::views

namespace ovla::app::views {

std::optional<std::string> hint_text(const AppState&, const PaletteSection&) { return std::nullopt; }

}  // namespace ovla::app::views
