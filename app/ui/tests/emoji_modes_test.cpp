/*
 * Pins down how text and single graphemes are adapted in the three emoji modes. Tables of input,
 * mode and expected output cover skin tones, ZWJ sequences, flags, text-style characters and stray
 * components. Further tests check that unchanged text is returned without a copy, that the
 * decision to substitute agrees with the mode, and that flag letters come only from a pair of
 * regional indicators.
 */
#include "app/ui/emoji/modes.hpp"

#include <gtest/gtest.h>

namespace ovla::app::ui {
namespace {

constexpr std::string_view thumbs_up = "\U0001F44D";
constexpr std::string_view thumbs_up_medium = "\U0001F44D\U0001F3FD";
// A man, a woman and a girl joined by U+200D, which makes one grapheme of three emoji.
constexpr std::string_view family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
// Regional indicators run from U+1F1E6 for A, so U+1F1F7 is 17 further on, R, and U+1F1F4 is 14
// further on, O.
constexpr std::string_view romania = "\U0001F1F7\U0001F1F4";
constexpr std::string_view usa = "\U0001F1FA\U0001F1F8";
// Half a flag: one indicator with no partner.
constexpr std::string_view letter_r = "\U0001F1F7";

struct ModeCase {
  std::string_view in;
  std::uint8_t mode;
  std::string_view out;
};

TEST(EmojiSafeText, AdaptsEachModeAsDocumented) {
  // Four indicators in a row. Mode 0 is expected to put a space between the two pairs, mode 2 to
  // leave them touching, and the compatible mode to write four letters with no space.
  const std::string romania_usa = std::string(romania) + std::string(usa);
  const std::string romania_spaced_usa = std::string(romania) + " " + std::string(usa);
  // Inputs recur across modes so that the difference shows: "a" with a skin tone loses the tone in
  // modes 0 and 1 but keeps it in mode 2, because a letter can't take one. U+270C gives U+262E in
  // the compatible mode with or without its selector, while the full modes add U+FE0F.
  const ModeCase cases[] = {
      // Compatible: only forms whose width every terminal agrees on.
      {thumbs_up_medium, emoji_mode_compatible, thumbs_up},
      {family, emoji_mode_compatible, "\U0001F468\U0001F469\U0001F467"},
      {"\u270C", emoji_mode_compatible, "\u262E"},
      {"\u270C\uFE0F", emoji_mode_compatible, "\u262E"},
      {"\u261D\U0001F3FB", emoji_mode_compatible, "\U0001F446"},
      {romania, emoji_mode_compatible, "RO"},
      {romania_usa, emoji_mode_compatible, "ROUS"},
      {"a\U0001F3FD", emoji_mode_compatible, "a"},
      // Full: skin tones stay on modifier bases, text-style bases gain U+FE0F.
      {thumbs_up_medium, emoji_mode_full, thumbs_up_medium},
      {"a\U0001F3FD", emoji_mode_full, "a"},
      {"\u261D", emoji_mode_full, "\u261D\uFE0F"},
      {"\u261D\uFE0E", emoji_mode_full, "\u261D\uFE0F"},
      {"\u261D\uFE0F", emoji_mode_full, "\u261D\uFE0F"},
      {romania_usa, emoji_mode_full, romania_spaced_usa},
      // A ZWJ sequence whose one-cell member lacks its selector gets it.
      {"\U0001F3F3\u200D\U0001F308", emoji_mode_full, "\U0001F3F3\uFE0F\u200D\U0001F308"},
      // Full, second variant: substitutes least.
      {"a\U0001F3FD", emoji_mode_full_plain, "a\U0001F3FD"},
      {romania_usa, emoji_mode_full_plain, romania_usa},
      {"\u270C", emoji_mode_full_plain, "\u270C\uFE0F"},
      // A lone regional indicator is its letter in every mode.
      {letter_r, emoji_mode_full, "R"},
      {letter_r, emoji_mode_compatible, "R"},
      {letter_r, emoji_mode_full_plain, "R"},
      // Orphaned components.
      {"\u200D", emoji_mode_full, "\uFFFD"},
      {"\U0001F3FD", emoji_mode_full, "\uFFFD"},
  };
  for (const ModeCase& c : cases)
    EXPECT_EQ(emoji_safe_text(c.in, c.mode).view(), c.out) << c.in << " mode " << int(c.mode);
}

TEST(EmojiSafeText, LeavesTextAloneWhenNothingChanges) {
  const std::string ascii = "plain ascii :)";
  for (std::uint8_t mode : {emoji_mode_full, emoji_mode_compatible, emoji_mode_full_plain}) {
    const CowText out = emoji_safe_text(ascii, mode);
    EXPECT_FALSE(out.is_owned());
    // The same address, not just equal text: the result must view the caller's bytes.
    EXPECT_EQ(out.view().data(), ascii.data());
  }
  // Not ASCII, so the ASCII shortcut can't explain the result: an accented letter, an emoji that
  // is wide by default and two CJK characters all stay as they are.
  const std::string plain = "caf\u00e9 \U0001F600 \u65E5\u672C";
  EXPECT_FALSE(emoji_safe_text(plain, emoji_mode_compatible).is_owned());
  EXPECT_FALSE(emoji_safe_text(plain, emoji_mode_full).is_owned());
}

TEST(EmojiNeedsSubstitute, FollowsTheModeRules) {
  // The thumb, the family and the flag each give opposite answers in modes 0 and 1.
  EXPECT_FALSE(emoji_needs_substitute(thumbs_up_medium, emoji_mode_full));
  EXPECT_TRUE(emoji_needs_substitute(thumbs_up_medium, emoji_mode_compatible));
  EXPECT_TRUE(emoji_needs_substitute(family, emoji_mode_compatible));
  EXPECT_FALSE(emoji_needs_substitute(family, emoji_mode_full));
  EXPECT_TRUE(emoji_needs_substitute(romania, emoji_mode_compatible));
  EXPECT_FALSE(emoji_needs_substitute(romania, emoji_mode_full));
  EXPECT_TRUE(emoji_needs_substitute("\U0001F468\u200D", emoji_mode_full_plain));  // ends with ZWJ
  EXPECT_FALSE(emoji_needs_substitute("x", emoji_mode_compatible));
}

// A grapheme of one character: only regional indicators, emoji components and text-style bases
// are replaced, alike in every mode.
TEST(EmojiNeedsSubstitute, OneCharacterAlone) {
  struct Case {
    std::string_view grapheme;
    bool substituted;
  };
  // Two of the literals look empty but hold one invisible character each, U+200D and U+FE0F. The
  // heart stays although it is a text-style emoji, because it takes no skin tone; the pointing
  // finger and the raised hand take one and are replaced.
  for (const Case& c : {Case{"x", false}, Case{"─", false}, Case{"é", false}, Case{"日", false}, Case{thumbs_up, false},
                        Case{"❤", false}, Case{letter_r, true}, Case{"‍", true}, Case{"️", true},
                        Case{"🏽", true}, Case{"⃣", true}, Case{"☝", true}, Case{"🖐", true}}) {
    for (const std::uint8_t mode : {emoji_mode_full, emoji_mode_full_plain, emoji_mode_compatible}) {
      EXPECT_EQ(emoji_needs_substitute(c.grapheme, mode), c.substituted)
          << c.grapheme << " in mode " << static_cast<int>(mode);
    }
  }
}

TEST(FlagLetters, OnlyForExactlyTwoRegionalIndicators) {
  EXPECT_EQ(flag_letters(romania), "RO");
  EXPECT_EQ(flag_letters(usa), "US");
  EXPECT_EQ(flag_letters(letter_r), std::nullopt);
  // The flag of Wales is a black flag followed by tag characters, so it holds no regional
  // indicators.
  EXPECT_EQ(flag_letters("\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F"), std::nullopt);
  // Plain ASCII letters are not regional indicators either.
  EXPECT_EQ(flag_letters("RO"), std::nullopt);
}

}  // namespace
}  // namespace ovla::app::ui
