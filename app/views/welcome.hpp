#pragma once
// The welcome screen of the messages pane while no conversation is open: the logo in the largest
// size that fits, the tagline, the version and the lines that say what to do next.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/views/view_context.hpp"
#include "app/views/welcome_scene.hpp"

namespace ovla::app::views {

// One info line: a plain text, the update notice, or a key line (keys and label).
struct WelcomeLine {
  enum class Kind : std::uint8_t { Plain, Notice, Keys };
  Kind kind = Kind::Plain;
  std::string text;  // the text, or the key text of a key line
  std::string label;
  bool operator==(const WelcomeLine&) const = default;
};

// The logo's colouring for the theme and the colour depth in force; none when the large logos
// can't be coloured (16 colours, the terminal's own palette, a background without a known RGB).
std::optional<LogoColouring> logo_colouring(const AppState& state, const theme::Theme& theme);

// The info lines in order. `list_drawn`: the conversation list was drawn in this frame.
std::vector<WelcomeLine> welcome_lines(const AppState& state, bool list_drawn);

// The size classes, largest first.
enum class WelcomeClass : std::uint8_t { LogoBeside, LogoAboveScale2, LogoAboveScale1, SmallLogo, WordOnly };

struct WelcomeLayout {
  WelcomeClass size = WelcomeClass::WordOnly;
  std::size_t kept_lines = 0;
  bool operator==(const WelcomeLayout&) const = default;
};

// The largest class that fits `width` × `height` inner cells with `lines` info lines.
WelcomeLayout welcome_layout(std::uint16_t width, std::uint16_t height, std::size_t lines, bool coloured);

void welcome_screen(tui::Buffer& buffer, const tui::Rect& pane, const AppState& state, const ViewContext& context,
                    Pane effective_focus, HitAreas& hits);

}  // namespace ovla::app::views
