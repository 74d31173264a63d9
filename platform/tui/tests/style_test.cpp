/*
 * Checks how colours compare, how one style is laid over another and how a style lands on a cell.
 * Styles are built by chained calls on an empty Style, and whatever such a chain leaves out counts
 * as unset, which is not the same as reset. The patch cases and the cell test rest on that
 * difference.
 */
#include "platform/tui/cell.hpp"
#include "platform/tui/style.hpp"

#include <gtest/gtest.h>

namespace platform::tui {
namespace {

TEST(ColourTest, EqualityByKindAndValue) {
  EXPECT_EQ(Colour::rgb(1, 2, 3), Colour::rgb(1, 2, 3));
  EXPECT_NE(Colour::rgb(1, 2, 3), Colour::rgb(1, 2, 4));
  // On many terminals both look the same, but the kinds differ, so they are unequal.
  EXPECT_NE(Colour::indexed(1), Colour::named(NamedColour::Red));
  EXPECT_EQ(Colour::indexed(200), Colour::indexed(200));
  EXPECT_EQ(Colour(), Colour::reset());
  EXPECT_NE(Colour::reset(), Colour::named(NamedColour::Black));
  EXPECT_EQ(Colour::named(NamedColour::LightCyan).name(), NamedColour::LightCyan);
}

TEST(StyleTest, PatchLaysTheSecondStyleOver) {
  const Colour red = Colour::named(NamedColour::Red);
  const Colour blue = Colour::named(NamedColour::Blue);
  struct Case {
    const char* name;
    Style base;
    Style over;
    Style expected;
  };
  // A removal stays in the result: bold and italic patched with "remove bold" gives italic added
  // and bold still marked as removed, so laying the result over a bold style clears it there too.
  const Case cases[] = {
      {"colours replace", Style{}.fg(red).bg(red), Style{}.fg(blue), Style{}.fg(blue).bg(red)},
      {"unset keeps", Style{}.fg(red), Style{}, Style{}.fg(red)},
      {"modifiers add", Style{}.add(Modifier::Bold), Style{}.add(Modifier::Dim),
       Style{}.add(Modifier::Bold | Modifier::Dim)},
      {"remove wins over an earlier add", Style{}.add(Modifier::Bold | Modifier::Italic),
       Style{}.remove(Modifier::Bold), Style{}.add(Modifier::Italic).remove(Modifier::Bold)},
      {"add wins over an earlier remove", Style{}.remove(Modifier::Reversed), Style{}.add(Modifier::Reversed),
       Style{}.add(Modifier::Reversed)},
      {"underline colour", Style{}, Style{}.underline(blue), Style{}.underline(blue)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.base.patch(c.over), c.expected) << c.name;
}

TEST(CellTest, SetStyleAppliesWhatIsSet) {
  Cell cell;
  cell.fg = Colour::named(NamedColour::Red);
  cell.modifiers = Modifier::Bold | Modifier::Italic;
  cell.set_style(Style{}.bg(Colour::rgb(1, 1, 1)).add(Modifier::Dim).remove(Modifier::Italic));
  EXPECT_EQ(cell.fg, Colour::named(NamedColour::Red));
  EXPECT_EQ(cell.bg, Colour::rgb(1, 1, 1));
  EXPECT_EQ(cell.modifiers, Modifier::Bold | Modifier::Dim);

  // A cell's full style reproduces it on any other cell.
  Cell other;
  // Starts with a modifier the cell lacks, so the cell's style has to take modifiers away as well
  // as add them.
  other.modifiers = Modifier::Reversed;
  other.set_style(cell.style());
  other.symbol = cell.symbol;
  EXPECT_EQ(other, cell);
}

}  // namespace
}  // namespace platform::tui
