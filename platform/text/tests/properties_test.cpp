/*
 * Checks character classes, case and accent folding, trimming, splitting and number parsing by
 * running tables of input and expected output through the functions. The tests share no state and
 * can run in any order. Several tables include ill-formed bytes, to pin whether a function repairs
 * them, as to_lower_full does, or leaves them in place, as trim_white_space and split_white_space
 * do.
 */
#include "platform/text/fold.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>
#include <vector>

namespace platform::text {
namespace {

TEST(Properties, ClassifyCharacters) {
  struct Case {
    char32_t c;
    bool white, alpha, numeric;
  };
  // The three flags are independent: U+216B, a Roman numeral, is both alphabetic and numeric,
  // while U+00BD is numeric only and the zero width space U+200B is none of them.
  const Case cases[] = {
      {U' ', true, false, false},      {U'\t', true, false, false},     {U'\u00A0', true, false, false},
      {U'\u2028', true, false, false}, {U'\u3000', true, false, false}, {U'\u200B', false, false, false},
      {U'a', false, true, false},      {U'\u00E9', false, true, false}, {U'\u4E2D', false, true, false},
      {U'_', false, false, false},     {U'7', false, false, true},      {U'\u0663', false, false, true},
      {U'\u216B', false, true, true},  {U'\u00BD', false, false, true},
  };
  for (const Case& c : cases) {
    // The cast makes a failure print the code point as a hex number.
    EXPECT_EQ(is_white_space(c.c), c.white) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_alphabetic(c.c), c.alpha) << std::hex << static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_numeric(c.c), c.numeric) << std::hex << static_cast<uint32_t>(c.c);
  }
}

TEST(Properties, FullLowerCaseMapping) {
  struct Case {
    std::string_view in, out;
  };
  // Lowering can depend on the neighbours and can change the length: the first sigma becomes
  // U+03C3 but the one ending the word U+03C2, and İ grows from two bytes to three. The literals
  // are split before B and b because a hex escape takes in every hex digit that follows it.
  const Case cases[] = {
      {"HeLLo 42", "hello 42"},
      {"\xC3\x80"
       "B\xC3\x89",
       "\xC3\xA0"
       "b\xC3\xA9"},                                             // ÀBÉ
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ becomes i + combining dot
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ: final sigma
      {"A\xFF", "a\xEF\xBF\xBD"},                                // repaired first
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower_full(c.in), c.out) << c.in;
}

TEST(AccentFold, LettersLoseTheirDiacritics) {
  struct Case {
    char32_t in, out;
  };
  // U+01D6 and U+1EC7 carry two marks and must lose both. The strokes of ø, Ł and đ are not
  // separate marks in Unicode's decompositions, so dropping combining marks is not enough for
  // them; U+01FE needs both steps, losing its acute and then its stroke.
  const Case cases[] = {
      {U'\u00E9', U'e'},
      {U'\u00C9', U'E'},
      {U'\u01D6', U'u'},
      {U'\u00F8', U'o'},
      {U'\u0141', U'L'},
      {U'\u01FE', U'O'},
      {U'\u0111', U'd'},
      {U'\u1EC7', U'e'},
      {U'\u03AC', U'\u03B1'},
      // unchanged: plain letters, letters without a diacritic, Hangul, symbols with overlays
      {U'a', U'a'},
      {U'\u00DF', U'\u00DF'},
      {U'\uD55C', U'\uD55C'},
      {U'\u2260', U'\u2260'},
      {U'1', U'1'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(accent_fold(c.in)), static_cast<uint32_t>(c.out))
        << std::hex << static_cast<uint32_t>(c.in);
    // accent_folds must say yes exactly when accent_fold changes the character, so the expected
    // value comes from the same row.
    EXPECT_EQ(accent_folds(c.in), c.in != c.out);
  }
  EXPECT_EQ(accent_fold(std::string_view("Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
                                         "e")),
            "Creme brulee");
}

TEST(Properties, TrimWhiteSpaceTakesOnlyWellFormedWhiteSpaceOffBothEnds) {
  // White space inside the text stays. At the back, a whole sequence has to be recognised before
  // it is removed: E2 80 A8 goes as one three-byte character.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""},
      {" \t\n ", ""},
      {"\xE3\x80\x80 a b\xC2\xA0", "a b"},  // ideographic and no-break space
      {"\x85x", "\x85x"},                   // a lone continuation byte is not U+0085
      {" \xC2", "\xC2"},                    // nor is a truncated sequence
      {"x\xE2\x80\xA8", "x"},               // line separator
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST(Properties, AsciiLowerTouchesOnlyAsciiLetters) {
  // @ and [ sit just outside A to Z, at 0x40 and 0x5B, so they catch a range that is one too wide.
  EXPECT_EQ(ascii_lower("HeLLo-\xC3\x89Z@["), "hello-\xC3\x89z@[");
}

TEST(Properties, SplitWhiteSpaceKeepsTheWordsBetweenRuns) {
  using Words = std::vector<std::string>;
  // Two tabs make one gap and white space at the ends adds no empty word, so blank input gives an
  // empty list, not a list with one empty word.
  const std::pair<std::string_view, Words> cases[] = {
      {"", Words{}},
      {" \t\n", Words{}},
      {"mpv --no-video", Words{"mpv", "--no-video"}},
      {"  a\t\tb  ", Words{"a", "b"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c",
       Words{"a", "b", "c"}},            // no-break space, ideographic space
      {"a\xFF b", Words{"a\xFF", "b"}},  // an ill-formed byte stays in its word
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(split_white_space(in), out) << in;
}

TEST(Properties, DecimalNumbersAreDigitsAfterAnOptionalPlus) {
  // One more than UINT64_MAX has just as many digits, so overflow has to be found from the value,
  // not the length, and gives nullopt instead of wrapping to 0.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one over
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE: not ASCII
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decimal_u64(in), out) << in;
}

TEST(Properties, AsciiIequalsIgnoresOnlyTheCaseOfAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("Kitty", "kITTY"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("kitty", "kitt"));
  // They differ only in bit 0x20, as the two cases of a letter do, so a comparison that merely
  // ignored that bit would match them.
  EXPECT_FALSE(ascii_iequals("@", "`"));                // 0x40 and 0x60 are not letters
  // The last bytes, 0x89 and 0xA9, differ only in that bit too.
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // É and é: not ASCII
}

}  // namespace
}  // namespace platform::text
