#pragma once
// The line builder of the bubble drawing has landed in bubble_geometry.hpp.
#include "app/views/bubble_geometry.hpp"

#include <optional>

#include "app/state/app_state.hpp"

namespace ovla::app::views {

// The explanatory sentence of a palette page, if it has one in the current state.
std::optional<std::string> hint_text(const AppState& state, const PaletteSection& page);

}  // namespace ovla::app::views
