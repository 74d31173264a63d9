/*
 * Holds the built-in themes: three with fixed RGB colours and one that leaves the choice to the
 * terminal's own palette. The list is built on first use and handed out as a span over storage
 * that lives as long as the process. Other code finds entries by name or by position, so both the
 * names and the first place in the list matter.
 */
#include "app/theme/theme.hpp"

#include <vector>

namespace ovla::app::theme {

namespace {

using platform::tui::NamedColour;

// The narrowing casts keep the low eight bits of each shift: 0x101216 gives 0x10, 0x12 and 0x16.
constexpr Colour hex(std::uint32_t rgb) {
  return Colour::rgb(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                     static_cast<std::uint8_t>(rgb));
}
constexpr Colour named(NamedColour c) { return Colour::named(c); }
// Stands for whatever colour the terminal itself uses, so it has no RGB value to calculate with.
constexpr Colour terminal_default = Colour::reset();

// These values are chosen by hand, not derived like the colours of theme documents.
std::vector<Theme> builtin_themes_build() {
  std::vector<Theme> themes;
  // This entry has to stay first, because theme_default_dark() returns the front of the list, and
  // with it the fallback for unknown names.
  themes.push_back(Theme{
      .name = "ovla-dark",
      .background = hex(0x101216),
      .background_panel = hex(0x1a1d23),
      .background_element = hex(0x262a33),
      .text = hex(0xe6e6e6),
      .text_muted = hex(0x7c838f),
      .primary = hex(0xf5b94a),
      .secondary = hex(0x6ca8f0),
      .accent = hex(0xb48ef0),
      .border = hex(0x3a3f4a),
      .border_active = hex(0xf5b94a),
      .success = hex(0x7fd88f),
      .warning = hex(0xf5a742),
      .error = hex(0xe86b6b),
      .info = hex(0x5fc8e8),
      .surface_tinted = hex(0x33291a),
      .surface = hex(0x1f232b),
      .name_colours = {hex(0xe88a8a), hex(0x8ad08a), hex(0xe8c06a), hex(0x7ab0f0), hex(0xd08ae0), hex(0x6ad0c8),
                       hex(0xf0a070), hex(0xa8b8f8)},
  });
  // As in ovla-dark, border_active repeats the value of primary; changing just one of them makes
  // the two differ on screen.
  themes.push_back(Theme{
      .name = "ovla-dusk",
      .background = hex(0x161b26),
      .background_panel = hex(0x1d2331),
      .background_element = hex(0x2a3243),
      .text = hex(0xdfe4ee),
      .text_muted = hex(0x8590a6),
      .primary = hex(0x5ccfc0),
      .secondary = hex(0x7fa7f5),
      .accent = hex(0xd39cf0),
      .border = hex(0x343d50),
      .border_active = hex(0x5ccfc0),
      .success = hex(0x8fd694),
      .warning = hex(0xf59f5b),
      .error = hex(0xf07a7a),
      .info = hex(0xf5c26b),
      .surface_tinted = hex(0x1c3a3c),
      .surface = hex(0x232a39),
      .name_colours = {hex(0xf08c8c), hex(0x93d68f), hex(0xf2c46d), hex(0x7fb0f5), hex(0xd59cf0), hex(0x6fd6cc),
                       hex(0xf5a46b), hex(0xaab6fb)},
  });
  // On a light background the contrast comes from darker text, name and signal colours, so values
  // copied from the dark themes would be hard to read.
  themes.push_back(Theme{
      .name = "ovla-light",
      .background = hex(0xf7f4ee),
      .background_panel = hex(0xefebe3),
      .background_element = hex(0xe2ddd2),
      .text = hex(0x24272e),
      .text_muted = hex(0x656a73),
      .primary = hex(0x9a5c06),
      .secondary = hex(0x2a63a8),
      .accent = hex(0x7444b5),
      .border = hex(0xc9c3b6),
      .border_active = hex(0xa8650a),
      .success = hex(0x2b7438),
      .warning = hex(0x9c4f08),
      .error = hex(0xb8352a),
      .info = hex(0x0b6f8c),
      .surface_tinted = hex(0xf5e2bd),
      .surface = hex(0xe9e6df),
      .name_colours = {hex(0xa83636), hex(0x2b752f), hex(0x8c6000), hex(0x2c5ea8), hex(0x85399e), hex(0x0f7570),
                       hex(0xa84c18), hex(0x4655ad)},
  });
  // effective_theme() searches for this name at 16 colours and relies on finding it, so the entry
  // must not be renamed or removed. None of its colours is RGB, which lets rgb_to_palette() pass
  // them through unchanged at 256 colours.
  themes.push_back(Theme{
      .name = "system",
      .background = terminal_default,
      .background_panel = terminal_default,
      .background_element = named(NamedColour::DarkGray),
      .text = terminal_default,
      .text_muted = terminal_default,
      .primary = named(NamedColour::Yellow),
      .secondary = named(NamedColour::Blue),
      .accent = named(NamedColour::Magenta),
      .border = named(NamedColour::DarkGray),
      .border_active = named(NamedColour::Yellow),
      .success = named(NamedColour::Green),
      .warning = named(NamedColour::Yellow),
      .error = named(NamedColour::Red),
      .info = named(NamedColour::Cyan),
      .surface_tinted = terminal_default,
      .surface = terminal_default,
      .name_colours = {named(NamedColour::Red), named(NamedColour::Green), named(NamedColour::Yellow),
                       named(NamedColour::Blue), named(NamedColour::Magenta), named(NamedColour::Cyan),
                       named(NamedColour::LightRed), named(NamedColour::LightBlue)},
      .terminal_palette = true,
  });
  return themes;
}

}  // namespace

std::span<const Theme> builtin_themes() {
  // Initialised once, safely when threads race to it, and never freed.
  static const std::vector<Theme>* const themes = new std::vector<Theme>(builtin_themes_build());
  return *themes;
}

// Returns a copy, so the caller can change it without touching the shared list.
Theme theme_default_dark() { return builtin_themes().front(); }

}  // namespace ovla::app::theme
