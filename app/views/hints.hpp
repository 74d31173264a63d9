#pragma once
// The explanatory sentence some palette pages show under the input: why inline images are drawn
// the way they are, what a transcription setting needs, what to type, why a list is empty, what
// the colour depth does to themes.

#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"

namespace ovla::app::views {

// The sentence of `page` in the current state, if it has one.
std::optional<std::string> hint_text(const AppState& state, const PaletteSection& page);

std::string_view transcription_choice_hint();
std::string_view custom_command_hint();

}  // namespace ovla::app::views
