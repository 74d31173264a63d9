#pragma once
// Cell geometry: positions, sizes and rectangles on the terminal grid.
//
// Coordinates are unsigned 16-bit cells. Edges saturate at 65535, so a rectangle that would reach
// past the grid's largest coordinate simply ends there instead of wrapping around.

#include <algorithm>
#include <cstdint>

namespace platform::tui {

struct Position {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Size {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  constexpr std::uint16_t left() const { return x; }
  constexpr std::uint16_t top() const { return y; }
  // One past the last column / row, saturating at 65535.
  constexpr std::uint16_t right() const { return saturate(std::uint32_t{x} + width); }
  constexpr std::uint16_t bottom() const { return saturate(std::uint32_t{y} + height); }
  constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
  constexpr bool is_empty() const { return width == 0 || height == 0; }
  constexpr Size size() const { return {width, height}; }
  constexpr Position position() const { return {x, y}; }

  constexpr bool contains(Position p) const { return p.x >= left() && p.x < right() && p.y >= top() && p.y < bottom(); }

  // The rectangle shrunk by `horizontal` cells on the left and on the right and `vertical` rows
  // at the top and at the bottom; an empty rectangle at (x, y) when the margins take it all.
  constexpr Rect inner(std::uint16_t horizontal, std::uint16_t vertical) const {
    const std::uint32_t dw = 2u * horizontal;
    const std::uint32_t dh = 2u * vertical;
    if (width < dw || height < dh) return Rect{x, y, 0, 0};
    return Rect{saturate(std::uint32_t{x} + horizontal), saturate(std::uint32_t{y} + vertical),
                static_cast<std::uint16_t>(width - dw), static_cast<std::uint16_t>(height - dh)};
  }

  // The common part of two rectangles; an empty rectangle when they don't overlap.
  constexpr Rect intersection(const Rect& other) const {
    const std::uint16_t l = std::max(left(), other.left());
    const std::uint16_t t = std::max(top(), other.top());
    const std::uint16_t r = std::min(right(), other.right());
    const std::uint16_t b = std::min(bottom(), other.bottom());
    if (l >= r || t >= b) return Rect{l, t, 0, 0};
    return Rect{l, t, static_cast<std::uint16_t>(r - l), static_cast<std::uint16_t>(b - t)};
  }

  constexpr bool intersects(const Rect& other) const { return !intersection(other).is_empty(); }

  friend bool operator==(const Rect&, const Rect&) = default;

 private:
  static constexpr std::uint16_t saturate(std::uint32_t v) {
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 0xFFFF));
  }
};

}  // namespace platform::tui
