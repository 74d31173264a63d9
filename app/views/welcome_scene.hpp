#pragma once
// The large welcome logo (a night-sea scene with a striped tower, a pulsing lamp, a sweeping beam,
// waves and stars) and the name banner, computed as cell pictures. Pure functions of their inputs.

#include <cstdint>

#include "app/views/art_grids.hpp"

namespace ovla::app::views {

// How the art is coloured: for a light or a dark background, as palette indices or RGB, fading
// into the given background.
struct LogoColouring {
  bool light = false;
  bool palette_256 = false;
  ArtRgb background;
  friend bool operator==(const LogoColouring&, const LogoColouring&) = default;
};

// The large logo at animation phase `t` seconds: 40 × 13 cells.
ArtGrid welcome_scene(const LogoColouring& colouring, double t);

// The program's name in a 5 × 7 block font with a colour gradient, scaled by `scale` (at least
// 1): 23·scale × ceil(7·scale / 2) cells.
ArtGrid name_banner(const LogoColouring& colouring, std::uint16_t scale);

}  // namespace ovla::app::views
