#pragma once
// A box around an area: rounded borders, a title on the top border, padding, and a fill style.

#include "platform/tui/buffer.hpp"
#include "platform/tui/geometry.hpp"
#include "platform/tui/line.hpp"
#include "platform/tui/style.hpp"

#include <cstdint>
#include <optional>

namespace platform::tui {

struct Padding {
  std::uint16_t left = 0;
  std::uint16_t right = 0;
  std::uint16_t top = 0;
  std::uint16_t bottom = 0;
  friend bool operator==(const Padding&, const Padding&) = default;
};

// The rounded border set.
namespace border {
inline constexpr const char* top_left = "╭";
inline constexpr const char* top_right = "╮";
inline constexpr const char* bottom_left = "╰";
inline constexpr const char* bottom_right = "╯";
inline constexpr const char* vertical = "│";
inline constexpr const char* horizontal = "─";
}  // namespace border

struct Block {
  // All four borders in the rounded set when true; no border at all when false.
  bool borders = false;
  Style border_style;
  // Laid over the whole area before the borders and the title are drawn.
  Style style;
  // Drawn on the top border from its second cell, left-aligned, cut at the last cell before
  // the top-right corner. Without borders it takes the first row of the area.
  std::optional<Line> title;
  Padding padding;

  static Block bordered() {
    Block b;
    b.borders = true;
    return b;
  }

  // The area left inside the borders, the title row (only without borders) and the padding.
  Rect inner(const Rect& area) const;
  void render(const Rect& area, Buffer& buffer) const;
};

}  // namespace platform::tui
