/*
 * Checks the two steps that make text fit for drawing: replacing characters that must not reach
 * the terminal, and cutting to a width in cells. Results are compared as text, and separate checks
 * make sure that unchanged input comes back borrowed. Emoji adaptation is tested with and without
 * a replaced character, since the two take different paths.
 */
#include "app/ui/text/sanitize.hpp"

#include <gtest/gtest.h>

#include "app/ui/emoji/modes.hpp"

namespace ovla::app::ui {
namespace {

TEST(SanitizeControl, ReplacesControlsAndPlaceholders) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Every control is replaced by itself, so CR LF gives two marks, while a cut-off sequence of
  // three bytes gives one. Some literals are split because a hex escape would otherwise take the
  // following b as another digit.
  const Case cases[] = {
      {"a\tb", "a b"},
      {"a\nb", "a\uFFFDb"},
      {"a\r\nb", "a\uFFFD\uFFFDb"},
      {"a\x1b[31mb", "a\uFFFD[31mb"},
      {"a\x7f", "a\uFFFD"},
      {"x\u0085y", "x\uFFFDy"},
      {"x\u009By", "x\uFFFDy"},
      {"hi \uFFFC!", "hi @!"},
      // Bidirectional overrides and isolates can't reorder what follows them.
      {"evil\u202Egnp.exe", "evil\uFFFDgnp.exe"},
      {"\u2066a\u2069", "\uFFFDa\uFFFD"},
      // Ill-formed UTF-8: a lone C1 byte, a cut-off four-byte sequence.
      {"a\x9b"
       "b",
       "a\uFFFDb"},
      {"a\xF0\x9F\x98"
       "b",
       "a\uFFFDb"},
      {"caf\u00e9 \uFFFD", "caf\u00e9 \uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitize_control(c.in, emoji_mode_full).view(), c.out) << c.in;
}

TEST(SanitizeControl, ReturnsTheCallersTextWhenNothingChanges) {
  const std::string plain = "just ASCII text";
  const CowText out = sanitize_control(plain, emoji_mode_full);
  EXPECT_FALSE(out.is_owned());
  // Equal data pointers show that the view refers to the caller's buffer and not to an equal copy.
  EXPECT_EQ(out.view().data(), plain.data());

  const std::string accented = "naïve café 👍";
  EXPECT_FALSE(sanitize_control(accented, emoji_mode_full).is_owned());
}

TEST(SanitizeControl, AdaptsEmojiToTheGivenMode) {
  // The tab forces a new string, and the emoji must still be adapted in that copy.
  EXPECT_EQ(sanitize_control("ok\t\u270C", emoji_mode_compatible).view(), "ok \u262E");
  EXPECT_EQ(sanitize_control("\u270C", emoji_mode_compatible).view(), "\u262E");
  EXPECT_EQ(sanitize_control("\u270C", emoji_mode_full).view(), "\u270C\uFE0F");
}

TEST(TruncateToWidth, CutsWholeGraphemesAndAddsAnEllipsis) {
  struct Case {
    std::string_view in;
    std::size_t width;
    std::string_view out;
  };
  // The ellipsis takes one cell of the width. At width 4 that leaves 3 for the text, so one
  // two-cell character fits; at width 5 the 4 left hold two. Width 0 has no room even for the
  // ellipsis.
  const Case cases[] = {
      {"hello", 5, "hello"},
      {"hello", 4, "hel…"},
      {"hello", 1, "…"},
      {"hello", 0, ""},
      {"", 0, ""},
      {"日本語", 4, "日…"},
      {"日本語", 6, "日本語"},
      {"日本語", 5, "日本…"},
      // A wide grapheme that doesn't fit ends the copy; later narrow ones aren't tried.
      {"a日bc", 3, "a…"},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301…"},
  };
  for (const Case& c : cases) EXPECT_EQ(truncate_to_width(c.in, c.width).view(), c.out) << c.in << " " << c.width;
  const std::string fits = "fits";
  EXPECT_FALSE(truncate_to_width(fits, 10).is_owned());
}

}  // namespace
}  // namespace ovla::app::ui
