#pragma once
// Turns cell updates into escape sequences: cursor moves, SGR colours and attributes, symbols.

#include "platform/tui/buffer.hpp"
#include "platform/tui/geometry.hpp"
#include "platform/tui/style.hpp"

#include <optional>
#include <string>
#include <vector>

namespace platform::tui {

// Escape sequences that the terminal layer writes.
namespace sequence {
inline constexpr std::string_view clear_screen = "\x1b[2J";
inline constexpr std::string_view show_cursor = "\x1b[?25h";
inline constexpr std::string_view hide_cursor = "\x1b[?25l";
inline constexpr std::string_view begin_synchronized_update = "\x1b[?2026h";
inline constexpr std::string_view end_synchronized_update = "\x1b[?2026l";
inline constexpr std::string_view reset_attributes = "\x1b[0m";
inline constexpr std::string_view enter_alternate_screen = "\x1b[?1049h";
inline constexpr std::string_view leave_alternate_screen = "\x1b[?1049l";
inline constexpr std::string_view enable_bracketed_paste = "\x1b[?2004h";
inline constexpr std::string_view disable_bracketed_paste = "\x1b[?2004l";
inline constexpr std::string_view enable_focus_reports = "\x1b[?1004h";
inline constexpr std::string_view disable_focus_reports = "\x1b[?1004l";
// Button, drag and motion reports in the SGR and urxvt encodings (modes 1000, 1002, 1003,
// 1015, 1006), switched off in the reverse order.
inline constexpr std::string_view enable_mouse_reports = "\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1015h\x1b[?1006h";
inline constexpr std::string_view disable_mouse_reports = "\x1b[?1006l\x1b[?1015l\x1b[?1003l\x1b[?1002l\x1b[?1000l";
}  // namespace sequence

// Keeps track of what the terminal's cursor position and pen are, so that it writes only the
// moves and attribute changes that are needed.
class AnsiWriter {
 public:
  // Appends the bytes for `updates` (from Buffer::diff) to `out`. `screen` is the whole screen;
  // a cell that would run past the end of its row is written as a space. The pen is reset to
  // the terminal's defaults at the end, so that other output between frames (and a screen
  // erase) sees default attributes.
  void draw(const std::vector<CellUpdate>& updates, const Rect& screen, std::string& out);
  // Appends the shortest move of the cursor to `p`.
  void move_to(Position p, std::string& out);
  // The cursor's position is no longer known (something else wrote, or the screen changed).
  void forget_cursor() { cursor_.reset(); }

 private:
  void set_pen(const Cell& cell, std::string& out);

  std::optional<Position> cursor_;
  Colour fg_;
  Colour bg_;
  Colour underline_;
  Modifier modifiers_ = Modifier::None;
};

}  // namespace platform::tui
