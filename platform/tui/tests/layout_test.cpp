/*
 * Checks the layout arithmetic in whole cells: a table of splits is run along both axes and each
 * resulting band is compared as a full rectangle, then the edge, inset, intersection and
 * containment helpers of a rectangle are tried at their limits. Expected positions are summed from
 * the expected sizes, so a gap or overlap between bands fails as well as a wrong size.
 */
#include "platform/tui/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform::tui {
namespace {

struct SplitCase {
  const char* name;
  std::uint16_t extent;
  std::vector<Constraint> constraints;
  // One size per constraint, in the same order; the sum may fall short of `extent`, as when 2 and
  // 3 leave 5 of 10 cells unused.
  std::vector<std::uint16_t> sizes;
};

TEST(LayoutTest, SplitsByTheDocumentedRule) {
  // Lengths are served first, in order: with 5 cells, 3 then 4 get 3 and 2, and the fill between
  // them 0. A leftover cell needn't go to the first fill: weights 1 and 2 share 10 as 3 and 7.
  const std::vector<SplitCase> cases = {
      {"fill and footer", 24, {Fill{1}, Length{1}}, {23, 1}},
      {"footer alone fits", 1, {Fill{1}, Length{1}}, {0, 1}},
      {"nothing to share", 0, {Fill{1}, Length{1}}, {0, 0}},
      {"three columns", 110, {Length{30}, Fill{1}, Length{28}}, {30, 52, 28}},
      {"hidden panels", 69, {Length{0}, Fill{1}, Length{0}}, {0, 69, 0}},
      {"fill gives way before lengths", 3, {Fill{1}, Length{1}, Length{2}}, {0, 1, 2}},
      {"earlier lengths win", 5, {Length{3}, Fill{1}, Length{4}}, {3, 0, 2}},
      {"later length gets nothing", 3, {Length{3}, Length{4}}, {3, 0}},
      {"weights", 10, {Fill{1}, Fill{2}}, {3, 7}},
      {"equal weights, leftover to the first", 10, {Fill{1}, Fill{1}, Fill{1}}, {4, 3, 3}},
      {"weight zero gets nothing", 10, {Fill{0}, Fill{1}}, {0, 10}},
      {"all weights zero share equally", 9, {Fill{0}, Fill{0}}, {5, 4}},
      {"no fill leaves the end unused", 10, {Length{2}, Length{3}}, {2, 3}},
  };
  for (const SplitCase& c : cases) {
    for (Direction direction : {Direction::Horizontal, Direction::Vertical}) {
      // The unequal, nonzero origin exposes swapped axes or a dropped offset.
      const Rect area = direction == Direction::Horizontal ? Rect{5, 2, c.extent, 7} : Rect{5, 2, 7, c.extent};
      const std::vector<Rect> rects = Layout::split(area, direction, c.constraints);
      // Must stop the test on a mismatch, since the loop below indexes `c.sizes` by band.
      ASSERT_EQ(rects.size(), c.sizes.size()) << c.name;
      std::uint16_t offset = direction == Direction::Horizontal ? 5 : 2;
      for (std::size_t i = 0; i < rects.size(); ++i) {
        const Rect& r = rects[i];
        if (direction == Direction::Horizontal) {
          EXPECT_EQ(r, (Rect{offset, 2, c.sizes[i], 7})) << c.name << " band " << i;
        } else {
          EXPECT_EQ(r, (Rect{5, offset, 7, c.sizes[i]})) << c.name << " band " << i;
        }
        offset += c.sizes[i];
      }
    }
  }
}

TEST(RectTest, EdgesSaturateAndHelpersClip) {
  // 65530 + 100 would overflow 16 bits, so the edges stop at 65535; being exclusive, they leave
  // 65534 as the last cell inside.
  const Rect far{65530, 65530, 100, 100};
  EXPECT_EQ(far.right(), 65535);
  EXPECT_EQ(far.bottom(), 65535);
  EXPECT_TRUE(far.contains({65534, 65534}));
  EXPECT_FALSE(far.contains({65535, 65530}));

  const Rect r{2, 3, 10, 5};
  EXPECT_EQ(r.inner(1, 1), (Rect{3, 4, 8, 3}));
  // Insetting 6 from both sides of a width of 10 gives 0, not a wrapped negative.
  EXPECT_EQ(r.inner(6, 0).width, 0);
  EXPECT_TRUE(r.inner(1, 3).is_empty());
  // Columns 10 to 12 and rows 3 to 5 are shared, ends excluded.
  EXPECT_EQ(r.intersection(Rect{10, 0, 10, 5}), (Rect{10, 3, 2, 2}));
  EXPECT_TRUE(r.intersection(Rect{20, 20, 3, 3}).is_empty());
  EXPECT_TRUE(r.contains({2, 3}));
  EXPECT_FALSE(r.contains({12, 3}));
  EXPECT_FALSE(Rect{}.contains({0, 0}));
}

}  // namespace
}  // namespace platform::tui
