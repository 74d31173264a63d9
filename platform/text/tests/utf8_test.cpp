#include "platform/text/utf8.hpp"
#include "platform/text/simple.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Utf8, ValidityFollowsTheUnicodeRules) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},           // é
      {"\xE2\x82\xAC", true},       // €
      {"\xF0\x9D\x84\x9E", true},   // 𝄞
      {"\xEF\xBF\xBD", true},       // a literal U+FFFD is fine
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC0\x80", false},          // overlong NUL
      {"\xE0\x80\xAF", false},      // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE2\x82", false},          // truncated
      {"\x80", false},              // lone continuation byte
      {"ok\xFF", false},
      // Past a run of eight ASCII bytes, read a chunk at a time.
      {"eight ok\xC3\xA9", true},
      {"sixteen ascii ok\xED\xA0\x80", false},
      {"eight ok\x80 and eight more ascii", false},
      {"\xC3\xA9 then eight or more ascii bytes\xE2\x82", false},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_valid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedPart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // one truncated sequence, one U+FFFD
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xF0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // F0 80 can never start a sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three bytes, three marks
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  for (char32_t c : {U'A', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, c);
    const Decoded d = decode_at(s, 0);
    EXPECT_EQ(d.code_point, c);
    EXPECT_EQ(d.length, s.size());
  }
  std::string surrogate;
  append_utf8(surrogate, 0xD800);
  EXPECT_EQ(surrogate, "\xEF\xBF\xBD");
}

TEST(Utf8, CharBoundariesAreNeverInsideASequence) {
  const std::string_view text = "a\u00E9\U0001F600";  // 1 + 2 + 4 bytes
  const bool expected[] = {true, true, false, true, false, false, false, true};
  for (std::size_t offset = 0; offset <= text.size(); ++offset) {
    EXPECT_EQ(is_char_boundary(text, offset), expected[offset]) << offset;
  }
  EXPECT_FALSE(is_char_boundary(text, text.size() + 1));
  EXPECT_TRUE(is_char_boundary("", 0));
}

TEST(Utf8, LengthCountsCodePointsAndEachIllFormedSequenceOnce) {
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("a\xC3\xA9\xF0\x9F\x98\x80"), 3u);
  EXPECT_EQ(utf8_length("\xE2\x82x"), 2u);  // a truncated sequence, then x
  EXPECT_EQ(utf8_length("\x80\x80"), 2u);
}

}  // namespace
}  // namespace platform::text
