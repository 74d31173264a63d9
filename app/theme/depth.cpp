/*
 * Turns a named theme into the one that can be drawn at the terminal's colour depth.
 * effective_theme() looks the name up, adapts the colours and keeps the result in the caller's
 * cache, keyed by name, depth and user-theme generation. At 256 colours each RGB colour is
 * replaced by the nearest palette entry, with the background surfaces mapped in a fixed order so
 * that later ones can avoid earlier ones.
 */
#include "app/theme/depth.hpp"

#include <algorithm>
#include <initializer_list>

#include "app/theme/colour_math.hpp"
#include "platform/log/log.hpp"

namespace ovla::app::theme {

namespace {

// Takes 16 to 255. Index 208 gives k = 192, so levels 5, 2 and 0, which is 255, 135, 0; index 232
// starts the greys at 8 and 255 ends them at 238.
Rgb palette_rgb(int index) {
  static constexpr std::uint8_t levels[6] = {0, 95, 135, 175, 215, 255};
  if (index >= 232) {
    const auto grey = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {grey, grey, grey};
  }
  const int k = index - 16;
  return {levels[k / 36], levels[(k / 6) % 6], levels[k % 6]};
}

Colour map_excluding(Colour colour, std::initializer_list<Colour> exclusions) {
  return rgb_to_palette(colour, std::span(exclusions.begin(), exclusions.size()));
}

Theme to_256_colours(const Theme& found) {
  Theme t = found;
  for (Colour* c : {&t.text, &t.text_muted, &t.primary, &t.secondary, &t.accent, &t.border, &t.border_active,
                    &t.success, &t.warning, &t.error, &t.info})
    *c = rgb_to_palette(*c);
  for (Colour& c : t.name_colours) c = rgb_to_palette(c);
  // The surfaces must stay apart from the ones mapped before them.
  t.background = rgb_to_palette(found.background);
  t.background_panel = map_excluding(found.background_panel, {t.background});
  t.background_element = map_excluding(found.background_element, {t.background, t.background_panel});
  t.surface = map_excluding(found.surface, {t.background});
  t.surface_tinted = map_excluding(found.surface_tinted, {t.background, t.surface});
  return t;
}

}  // namespace

std::string_view colour_depth_name(ColourDepth depth) {
  switch (depth) {
    case ColourDepth::Truecolor: return "Truecolor";
    case ColourDepth::Indexed256: return "Indexed256";
    case ColourDepth::Ansi16: return "Ansi16";
  }
  return "Truecolor";
}

Colour rgb_to_palette(Colour colour, std::span<const Colour> exclusions) {
  // Named and terminal default colours leave here, which keeps the system theme as it is at 256
  // colours.
  if (colour.kind() != Colour::Kind::Rgb) return colour;
  const Rgb rgb{colour.red(), colour.green(), colour.blue()};
  int best = -1;
  std::int64_t best_distance = 0;
  // Indexes 0 to 15 are left out because terminals let users redefine them, so their RGB values
  // are unknown here.
  for (int index = 16; index <= 255; ++index) {
    const bool excluded = std::ranges::any_of(
        exclusions, [index](const Colour& e) { return e.kind() == Colour::Kind::Indexed && e.index() == index; });
    if (excluded) continue;
    const std::int64_t d = colour_distance(rgb, palette_rgb(index));
    if (best < 0 || d < best_distance) {
      best = index;
      best_distance = d;
    }
  }
  return best < 0 ? colour : Colour::indexed(static_cast<std::uint8_t>(best));
}

const Theme& effective_theme(ThemeDrawCache& cache, std::string_view name, ColourDepth depth, const UserThemes& user) {
  // The returned reference is into the cache, so a later call with another key overwrites what it
  // refers to.
  if (cache.name && *cache.name == name && cache.depth == depth && cache.generation == user.generation)
    return cache.theme;

  OVLA_INFO("ovla_app::theme", "loading the theme", {"theme", name},
            {"depth", platform::log::display(colour_depth_name(depth))});
  const Theme* found = theme_lookup(name, user);
  const Theme fallback = found ? Theme{} : theme_default_dark();
  const Theme& theme = found ? *found : fallback;
  switch (depth) {
    case ColourDepth::Truecolor: cache.theme = theme; break;
    // The looked-up theme has no effect at this depth.
    case ColourDepth::Ansi16: cache.theme = *std::ranges::find(builtin_themes(), "system", &Theme::name); break;
    case ColourDepth::Indexed256: cache.theme = to_256_colours(theme); break;
  }
  // The requested name is stored even if the default was used instead, so an unknown name is not
  // looked up again until the generation, name or depth changes.
  cache.name = std::string(name);
  cache.depth = depth;
  cache.generation = user.generation;
  return cache.theme;
}

}  // namespace ovla::app::theme
