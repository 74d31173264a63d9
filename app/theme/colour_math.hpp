#pragma once
// Integer colour arithmetic of the theme documents and the 256-colour mapping: blending, mixing,
// WCAG contrast, readability and the red-weighted distance.

#include <cstdint>
#include <initializer_list>

#include "platform/tui/style.hpp"

namespace ovla::app::theme {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A colour with alpha (255 = opaque), as a theme document gives it.
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

platform::tui::Colour to_colour(Rgb c);

// `colour` laid over `base` by its alpha (weighted per mille, rounded half up).
Rgb alpha_blend(Rgba colour, Rgb base);

// `x` moved `weight` per mille toward `y`, rounded half up.
Rgb colour_mix(Rgb x, Rgb y, int weight);

// The WCAG 2 contrast ratio of two colours (1 to 21).
double contrast_ratio(Rgb x, Rgb y);

// `colour` when its contrast against every background is at least 3; else the first 5 % step
// toward `toward` that reaches it; else `toward`.
Rgb readable(Rgb colour, Rgb toward, std::initializer_list<Rgb> backgrounds);

// The red-weighted squared distance of the 256-colour mapping.
std::int64_t colour_distance(Rgb x, Rgb y);

}  // namespace ovla::app::theme
