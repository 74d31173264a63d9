#pragma once
// Splitting a rectangle into bands by constraints.
//
// The rule, deterministic for every input:
// 1. `Length` bands are granted their cells first, in order from the first band to the last,
//    while space remains. When the lengths don't fit, the band that crosses the end gets what is
//    left and every later `Length` band gets 0: earlier bands win.
// 2. What remains after the lengths is shared by the `Fill` bands in proportion to their
//    weights, rounded down; the cells lost to rounding go one each to the bands with the largest
//    remainders (on a tie, the earlier band). A band of weight 0 gets nothing, unless every
//    weight is 0: then the fills share as if each weighed 1.
// 3. Bands are laid out from the start of the area without gaps; when there is no fill band and
//    the lengths are shorter than the area, the rest of the area stays unused at the end.
// So a fill band gives way completely before any length band shrinks.

#include "platform/tui/geometry.hpp"

#include <cstdint>
#include <initializer_list>
#include <span>
#include <variant>
#include <vector>

namespace platform::tui {

// Exactly this many cells (rows for a vertical split, columns for a horizontal one).
struct Length {
  std::uint16_t cells = 0;
  friend bool operator==(const Length&, const Length&) = default;
};

// A share of what the lengths leave, by weight.
struct Fill {
  std::uint16_t weight = 1;
  friend bool operator==(const Fill&, const Fill&) = default;
};

using Constraint = std::variant<Length, Fill>;

enum class Direction : std::uint8_t { Horizontal, Vertical };

struct Layout {
  // One rectangle per constraint, in order, covering the area along `direction` by the rule
  // above; each spans the whole area across it.
  static std::vector<Rect> split(const Rect& area, Direction direction, std::span<const Constraint> constraints);
  static std::vector<Rect> split(const Rect& area, Direction direction, std::initializer_list<Constraint> constraints) {
    return split(area, direction, std::span<const Constraint>(constraints.begin(), constraints.size()));
  }
};

}  // namespace platform::tui
