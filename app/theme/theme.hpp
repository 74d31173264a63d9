#pragma once
// The theme model: a named set of colour roles that every view draws with, and the four themes
// built into the program.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/tui/style.hpp"

namespace ovla::app::theme {

using platform::tui::Colour;

// Where a theme came from; the command palette labels stock themes and user files by it.
enum class ThemeSource : std::uint8_t { Builtin = 0, Stock = 1, User = 2 };

struct Theme {
  std::string name;
  Colour background;          // main background of the screen
  Colour background_panel;    // panels
  Colour background_element;  // elements inside panels; the highlighted row of lists
  Colour text;
  Colour text_muted;  // secondary text: inactive titles, empty-list lines
  Colour primary;     // main accent: focused titles, active things
  Colour secondary;
  Colour accent;
  Colour border;         // panes without the focus
  Colour border_active;  // the focused pane
  Colour success;
  Colour warning;
  Colour error;
  Colour info;                         // information; unread counts
  Colour surface_tinted;               // the user's own message bubbles
  Colour surface;                      // other people's message bubbles
  std::array<Colour, 8> name_colours;  // people's names, by index
  // Only "system": every colour is one of the terminal's own, so views mark highlights with
  // reversed video and draw muted text dim as well.
  bool terminal_palette = false;
  ThemeSource source = ThemeSource::Builtin;

  friend bool operator==(const Theme&, const Theme&) = default;
};

// "ovla-dark", "ovla-dusk", "ovla-light" and "system", built on first use and kept for the life
// of the process.
std::span<const Theme> builtin_themes();

// A copy of "ovla-dark", the default theme and the fallback for a name that exists nowhere.
Theme theme_default_dark();

}  // namespace ovla::app::theme
