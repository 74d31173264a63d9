/*
 * Checks the message text helpers by exact result. The mention tests give byte ranges into a short
 * body and compare the list of text and person pieces; the others compare finished strings, and
 * one also looks at whether the result is borrowed. The size table concentrates on the unit
 * borders and on rounding.
 */
#include "app/ui/text/message_text.hpp"

#include <gtest/gtest.h>

#include "app/ui/emoji/modes.hpp"

namespace ovla::app::ui {
namespace {

// Ids that differ in the last UUID byte alone, enough to tell the mentions in a result apart.
core::ServiceId person(std::uint8_t last) {
  core::Uuid uuid{};
  uuid[15] = last;
  return core::ServiceId::aci(uuid);
}

MentionPiece text(std::string_view t) { return MentionPiece(t); }

TEST(MentionSplit, TakesValidMentionsInBodyOrder) {
  const std::string_view body = "abcdefghij";
  struct Case {
    const char* name;
    std::vector<core::MentionRecord> mentions;
    std::vector<MentionPiece> pieces;
  };
  // In the overlapping row the first mention covers bytes 2 to 4, so the one starting at 4 is
  // dropped and text resumes at 5. The overflowing row would wrap to an end of 0 if start and
  // length were simply added, and so pass a plain bounds check.
  const Case cases[] = {
      {"overlapping", {{2, 3, person(1)}, {4, 2, person(2)}}, {text("ab"), person(1), text("fghij")}},
      {"same start, shorter first", {{2, 3, person(1)}, {2, 1, person(2)}}, {text("ab"), person(2), text("defghij")}},
      {"empty", {{2, 0, person(1)}}, {text(body)}},
      {"past the end", {{8, 5, person(1)}}, {text(body)}},
      {"overflowing", {{1, UINT64_MAX, person(1)}}, {text(body)}},
      {"out of order", {{6, 1, person(1)}, {0, 1, person(2)}}, {person(2), text("bcdef"), person(1), text("hij")}},
      {"whole body", {{0, 10, person(1)}, {9, 1, person(2)}}, {person(1)}},
  };
  for (const Case& c : cases) EXPECT_EQ(mention_split(body, c.mentions), c.pieces) << c.name;
}

TEST(MentionSplit, SkipsMentionsThatCutACharacterAndDropsThePlaceholder) {
  const std::string body = "hi \uFFFC!";  // U+FFFC is 3 bytes at offset 3
  // The end, 6, is a character boundary but the start, 4, lies inside the three bytes of U+FFFC,
  // so one bad edge is enough to skip the mention.
  const std::vector<core::MentionRecord> inside = {{4, 2, person(1)}};
  EXPECT_EQ(mention_split(body, inside), std::vector<MentionPiece>{text(body)});
  const std::vector<core::MentionRecord> whole = {{3, 3, person(1)}};
  EXPECT_EQ(mention_split(body, whole), (std::vector<MentionPiece>{text("hi "), person(1), text("!")}));
  EXPECT_TRUE(mention_split("", {}).empty());
}

TEST(WhitespaceCollapse, JoinsWordsWithOneSpace) {
  EXPECT_EQ(whitespace_collapse("one\n\t   two"), "one two");
  EXPECT_EQ(whitespace_collapse("   "), "");
  EXPECT_EQ(whitespace_collapse("\u3000a\u00a0b\u2029 c\u0085"), "a b c");
  EXPECT_EQ(whitespace_collapse(""), "");
}

TEST(SingleLineText, JoinsLinesAndSanitises) {
  EXPECT_EQ(single_line_text("first\n\nsecond", emoji_mode_full).view(), "first second");
  EXPECT_EQ(single_line_text("first\r\nsecond\n", emoji_mode_full).view(), "first second");
  // The tab becomes one space and the two spaces after it stay, which makes three: without a line
  // break nothing is collapsed.
  EXPECT_EQ(single_line_text("a\t  b", emoji_mode_full).view(), "a   b");
  EXPECT_EQ(single_line_text("\n\n", emoji_mode_full).view(), "");
  EXPECT_EQ(single_line_text("a\n\u270C", emoji_mode_compatible).view(), "a \u262E");
  const std::string one = "one line";
  EXPECT_FALSE(single_line_text(one, emoji_mode_full).is_owned());
}

TEST(SizeText, UsesBase1024WithOneDecimal) {
  const std::uint64_t kib = 1024;
  struct Case {
    std::uint64_t bytes;
    std::string_view text;
  };
  // The unit is chosen before rounding: 1048575 bytes are just under 1024 KB, so they stay in KB
  // and then round up to 1024.0. Past TB there is no larger unit, so the number itself grows.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1280, "1.2 KB"},  // 1.25 exactly: ties go to even
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5 * kib * kib * kib * kib, "5.0 TB"},
      {2 * kib * kib * kib * kib * kib, "2048.0 TB"},
      {UINT64_MAX, "16777216.0 TB"},
  };
  for (const Case& c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace ovla::app::ui
