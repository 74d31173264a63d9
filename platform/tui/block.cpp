/*
 * Draws a box into a cell buffer and computes the area left inside it. inner() takes off the
 * borders or title row, then the padding; render() clips to the buffer, then paints fill, borders
 * and title, each over the last.
 */
#include "platform/tui/block.hpp"

#include <algorithm>

namespace platform::tui {

namespace {

// Each side takes at most what the opposite one left, so sizes stop at zero instead of wrapping:
// width 3 with left 2 and right 2 gives dx 2, dw 1, width 0.
Rect shrink(const Rect& area, std::uint16_t left, std::uint16_t right, std::uint16_t top, std::uint16_t bottom) {
  const std::uint16_t dx = std::min<std::uint32_t>(left, area.width);
  const std::uint16_t w = area.width - dx;
  const std::uint16_t dw = std::min<std::uint32_t>(right, w);
  const std::uint16_t dy = std::min<std::uint32_t>(top, area.height);
  const std::uint16_t h = area.height - dy;
  const std::uint16_t dh = std::min<std::uint32_t>(bottom, h);
  return Rect{static_cast<std::uint16_t>(area.x + dx), static_cast<std::uint16_t>(area.y + dy),
              static_cast<std::uint16_t>(w - dw), static_cast<std::uint16_t>(h - dh)};
}

}  // namespace

Rect Block::inner(const Rect& area) const {
  Rect r = area;
  if (borders) {
    r = shrink(r, 1, 1, 1, 1);
  } else if (title) {
    r = shrink(r, 0, 0, 1, 0);
  }
  return shrink(r, padding.left, padding.right, padding.top, padding.bottom);
}

void Block::render(const Rect& target, Buffer& buffer) const {
  const Rect area = buffer.area().intersection(target);
  if (area.is_empty()) return;
  buffer.set_style(area, style);

  const std::uint16_t left = area.left();
  const std::uint16_t top = area.top();
  // Inclusive last column; the empty check above keeps the subtraction from wrapping.
  const std::uint16_t right = area.right() - 1;
  const std::uint16_t bottom = area.bottom() - 1;

  if (borders) {
    const Style s = style.patch(border_style);
    for (std::uint16_t x = left; x <= right; ++x) {
      buffer.set_string(x, top, border::horizontal, s);
      buffer.set_string(x, bottom, border::horizontal, s);
    }
    for (std::uint16_t y = top; y <= bottom; ++y) {
      buffer.set_string(left, y, border::vertical, s);
      buffer.set_string(right, y, border::vertical, s);
    }
    // Corners go last because both loops write over these cells.
    buffer.set_string(left, top, border::top_left, s);
    buffer.set_string(right, top, border::top_right, s);
    buffer.set_string(left, bottom, border::bottom_left, s);
    buffer.set_string(right, bottom, border::bottom_right, s);
  }

  if (title) {
    const std::uint16_t x = borders ? left + 1 : left;
    // Bordered width 10 leaves 8 cells between the corners; below 2 the unsigned subtraction would
    // wrap.
    const std::uint32_t room = borders ? (area.width >= 2 ? area.width - 2u : 0u) : area.width;
    if (room > 0) buffer.set_line(x, top, *title, room);
  }
}

}  // namespace platform::tui
