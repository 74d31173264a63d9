#pragma once
// One terminal input event as the app sees it. The event loop translates the terminal toolkit's
// events into these, so the app needs no terminal header.

#include <cstdint>
#include <string>
#include <variant>

#include "app/keys/key.hpp"

namespace ovla::app {

enum class MouseKind : std::uint8_t {
  Down,
  Up,
  Drag,
  Moved,
  ScrollDown,
  ScrollUp,
  ScrollLeft,
  ScrollRight,
};
enum class MouseButton : std::uint8_t { Left, Right, Middle };

struct MouseEvent {
  MouseKind kind = MouseKind::Moved;
  MouseButton button = MouseButton::Left;  // for Down, Up and Drag
  std::uint16_t column = 0;
  std::uint16_t row = 0;
  std::uint8_t modifiers = 0;  // the modifier bits of Key
  bool operator==(const MouseEvent&) const = default;
};

namespace terminal {
struct FocusGained {
  bool operator==(const FocusGained&) const = default;
};
struct FocusLost {
  bool operator==(const FocusLost&) const = default;
};
// Pasted text; a paste too long for one event comes as several, each but the last with `more`.
// One the terminal didn't bracket (`bracketed` false) is text with line breaks or tabs that came
// together: a paste, or keys typed fast or sent at once, which the update step tells apart by
// where the keys would go.
struct Paste {
  std::string text;
  bool more = false;
  bool bracketed = true;
  bool operator==(const Paste&) const = default;
};
struct Resize {
  std::uint16_t columns = 0;
  std::uint16_t rows = 0;
  bool operator==(const Resize&) const = default;
};
}  // namespace terminal

using TerminalInput =
    std::variant<terminal::FocusGained, terminal::FocusLost, KeyEvent, MouseEvent, terminal::Paste, terminal::Resize>;

}  // namespace ovla::app
