/*
 * Provides the colour calculations behind theme reading and the 256-colour mapping. Blending and
 * mixing use per-mille integer weights, while contrast goes through linear light in floating
 * point. readable() combines the two, mixing a colour step by step until its contrast suffices.
 */
#include "app/theme/colour_math.hpp"

#include <cmath>

namespace ovla::app::theme {

namespace {

// The 500 rounds to nearest: 0 and 255 at weight 500 give 128000 / 1000 = 128. The weight must lie
// between 0 and 1000.
std::uint8_t weighted(int base, int colour, int weight) {
  const int value = (base * (1000 - weight) + colour * weight + 500) / 1000;
  return static_cast<std::uint8_t>(value > 255 ? 255 : value);
}

double linear(std::uint8_t channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(Rgb c) { return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b); }

bool readable_on(Rgb colour, std::initializer_list<Rgb> backgrounds) {
  for (const Rgb& background : backgrounds)
    if (contrast_ratio(colour, background) < 3.0) return false;
  return true;
}

}  // namespace

platform::tui::Colour to_colour(Rgb c) { return platform::tui::Colour::rgb(c.r, c.g, c.b); }

Rgb alpha_blend(Rgba colour, Rgb base) {
  // Full alpha gives exactly 1000 and zero alpha exactly 0, so the blend then returns the colour
  // or the base unchanged; 128 gives 501.
  const int weight = colour.a * 1000 / 255;
  return {weighted(base.r, colour.r, weight), weighted(base.g, colour.g, weight), weighted(base.b, colour.b, weight)};
}

Rgb colour_mix(Rgb x, Rgb y, int weight) {
  return {weighted(x.r, y.r, weight), weighted(x.g, y.g, weight), weighted(x.b, y.b, weight)};
}

double contrast_ratio(Rgb x, Rgb y) {
  const double lx = luminance(x);
  const double ly = luminance(y);
  const double lighter = lx > ly ? lx : ly;
  const double darker = lx > ly ? ly : lx;
  return (lighter + 0.05) / (darker + 0.05);
}

Rgb readable(Rgb colour, Rgb toward, std::initializer_list<Rgb> backgrounds) {
  if (readable_on(colour, backgrounds)) return colour;
  // The last step, 1000, is toward itself, so the return below is reached only when even that
  // falls short on some background.
  for (int weight = 50; weight <= 1000; weight += 50) {
    const Rgb step = colour_mix(colour, toward, weight);
    if (readable_on(step, backgrounds)) return step;
  }
  return toward;
}

std::int64_t colour_distance(Rgb x, Rgb y) {
  const std::int64_t m = (std::int64_t{x.r} + y.r) / 2;
  const std::int64_t dr = std::int64_t{x.r} - y.r;
  const std::int64_t dg = std::int64_t{x.g} - y.g;
  const std::int64_t db = std::int64_t{x.b} - y.b;
  // Red counts more and blue less as the average red m rises; the shifts divide by 256. A green
  // difference of 10 alone gives 400.
  return (((512 + m) * dr * dr) >> 8) + 4 * dg * dg + (((767 - m) * db * db) >> 8);
}

}  // namespace ovla::app::theme
