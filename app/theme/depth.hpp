#pragma once
// Mapping themes to the terminal's colour depth, and the effective theme of a frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/theme/sources.hpp"
#include "app/theme/theme.hpp"

namespace ovla::app::theme {

enum class ColourDepth : std::uint8_t { Truecolor, Indexed256, Ansi16 };

// "Truecolor", "Indexed256", "Ansi16".
std::string_view colour_depth_name(ColourDepth depth);

// The nearest entry (red-weighted distance, ties to the lowest index) among palette indexes 16 to
// 255 that are not among the palette-index `exclusions`. Colours that are not RGB, and a colour
// whose every candidate is excluded, come back unchanged.
Colour rgb_to_palette(Colour colour, std::span<const Colour> exclusions = {});

// The event loop's cache of the effective theme and the key it was made for.
struct ThemeDrawCache {
  Theme theme = theme_default_dark();
  std::optional<std::string> name;  // absent until the first resolution
  ColourDepth depth = ColourDepth::Truecolor;
  std::uint64_t generation = 0;
};

// The theme to draw with: `name` looked up (falling back to "ovla-dark") and adapted to `depth`
// ("system" at 16 colours, palette indexes at 256). Resolved again only when the name, the depth
// or the user themes' generation differ from the cached key.
const Theme& effective_theme(ThemeDrawCache& cache, std::string_view name, ColourDepth depth, const UserThemes& user);

}  // namespace ovla::app::theme
