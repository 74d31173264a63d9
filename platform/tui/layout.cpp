/*
 * Works out band sizes along one axis first and only then turns them into rectangles. One pass
 * grants the lengths and totals the fill weights, a second shares out what is left, and the last
 * walks the sizes with a running offset. Sizes stay indexed by constraint, so results line up with
 * the input.
 */
#include "platform/tui/layout.hpp"

#include <algorithm>

namespace platform::tui {

std::vector<Rect> Layout::split(const Rect& area, Direction direction, std::span<const Constraint> constraints) {
  const std::uint32_t total = direction == Direction::Horizontal ? area.width : area.height;
  std::vector<std::uint32_t> sizes(constraints.size(), 0);

  std::uint32_t left = total;
  std::uint32_t fill_weight = 0;
  std::size_t fill_count = 0;
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    if (const auto* length = std::get_if<Length>(&constraints[i])) {
      // Capping at `left` keeps the unsigned subtraction below from wrapping.
      sizes[i] = std::min<std::uint32_t>(length->cells, left);
      left -= sizes[i];
    } else {
      fill_weight += std::get<Fill>(constraints[i]).weight;
      ++fill_count;
    }
  }

  if (fill_count > 0) {
    const bool equal_shares = fill_weight == 0;
    // Never 0 here, so the divisions and remainders below are defined even when every weight is 0.
    const std::uint64_t weights = equal_shares ? fill_count : fill_weight;
    auto weight_of = [&](std::size_t i) -> std::uint64_t {
      return equal_shares ? 1 : std::get<Fill>(constraints[i]).weight;
    };
    std::uint32_t given = 0;
    std::vector<std::size_t> fills;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
      if (!std::holds_alternative<Fill>(constraints[i])) continue;
      // With 7 cells left and three fills of weight 1, each gets 2 with remainder 1; the spare
      // cell goes to the first, giving 3, 2, 2.
      sizes[i] = static_cast<std::uint32_t>(std::uint64_t{left} * weight_of(i) / weights);
      given += sizes[i];
      fills.push_back(i);
    }
    // The cells lost to rounding go to the largest remainders; on a tie the earlier band.
    std::stable_sort(fills.begin(), fills.end(), [&](std::size_t a, std::size_t b) {
      return std::uint64_t{left} * weight_of(a) % weights > std::uint64_t{left} * weight_of(b) % weights;
    });
    for (std::size_t k = 0; given < left && k < fills.size(); ++k, ++given) ++sizes[fills[k]];
  }

  std::vector<Rect> out;
  out.reserve(constraints.size());
  std::uint32_t offset = direction == Direction::Horizontal ? area.x : area.y;
  for (std::uint32_t size : sizes) {
    // The offset is summed in 32 bits, so a start past 65535 is pinned there instead of wrapping
    // round.
    const auto start = static_cast<std::uint16_t>(std::min<std::uint32_t>(offset, 0xFFFF));
    const auto cells = static_cast<std::uint16_t>(size);
    if (direction == Direction::Horizontal) {
      out.push_back(Rect{start, area.y, cells, area.height});
    } else {
      out.push_back(Rect{area.x, start, area.width, cells});
    }
    offset += size;
  }
  return out;
}

}  // namespace platform::tui
