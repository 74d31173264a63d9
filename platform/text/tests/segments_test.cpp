#include "platform/text/segments.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

using Offsets = std::vector<std::size_t>;

TEST(Graphemes, BreaksAreByteOffsetsOfExtendedClusters) {
  struct Case {
    std::string_view text;
    Offsets breaks;
  };
  const Case cases[] = {
      {"", {0}},
      {"abc", {0, 1, 2, 3}},
      {"e\xCC\x81x", {0, 3, 4}},                                                              // e + combining acute, x
      {"a\r\nb", {0, 1, 3, 4}},                                                               // CR LF is one cluster
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", {0, 8, 16}},       // 🇩🇪🇫🇷
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", {0, 18}},  // 👨‍👩‍👧
      {"a\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", {0, 1, 9}},                                       // a👍🏽
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8", {0, 9}},                                       // Hangul L V T jamo
      {"a\xFF"
       "b",
       {0, 1, 2, 3}},  // an ill-formed byte stands alone
  };
  for (const Case& c : cases) EXPECT_EQ(grapheme_breaks(c.text), c.breaks) << testing::PrintToString(c.text);
}

TEST(Graphemes, CursorStepsForwardAndBack) {
  const std::string_view text =
      "ae\xCC\x81"
      "b\r\n";  // a, é (decomposed), b, CR LF
  struct Step {
    std::size_t from, next, previous;
  };
  const Step steps[] = {
      {0, 1, 0}, {1, 4, 0}, {2, 4, 1}, {3, 4, 1}, {4, 5, 1}, {5, 7, 4}, {6, 7, 5}, {7, 7, 5}, {99, 7, 5},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(next_grapheme_break(text, s.from), s.next) << "from " << s.from;
    EXPECT_EQ(previous_grapheme_break(text, s.from), s.previous) << "from " << s.from;
  }
}

TEST(Graphemes, RangeYieldsSlicesWithOffsets) {
  const std::string_view text = "x\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xC3\xA9";  // x🇩🇪é
  std::vector<std::string_view> slices;
  Offsets offsets;
  const Graphemes graphemes(text);
  for (auto it = graphemes.begin(); it != graphemes.end(); ++it) {
    slices.push_back(*it);
    offsets.push_back(it.offset());
  }
  EXPECT_EQ(slices, (std::vector<std::string_view>{"x", "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", "\xC3\xA9"}));
  EXPECT_EQ(offsets, (Offsets{0, 1, 9}));
  EXPECT_EQ(Graphemes("").begin(), Graphemes("").end());
}

TEST(Words, SegmentsCoverTheTextAndMarkWords) {
  const std::string_view text = "Hello, can't 42 \xE4\xB8\xAD\xE6\x96\x87!";
  std::vector<std::pair<std::string_view, bool>> got;
  for (const WordSegment& s : word_segments(text)) {
    EXPECT_EQ(text.substr(s.offset, s.text.size()), s.text);
    got.emplace_back(s.text, s.is_word);
  }
  const std::vector<std::pair<std::string_view, bool>> want{
      {"Hello", true}, {",", false}, {" ", false}, {"can't", true},
      {" ", false},    {"42", true}, {" ", false}, {"\xE4\xB8\xAD\xE6\x96\x87", true},
      {"!", false},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(word_breaks("ab cd"), (Offsets{0, 2, 3, 5}));
  EXPECT_EQ(word_breaks(""), (Offsets{0}));
}

}  // namespace
}  // namespace platform::text

namespace platform::text {
namespace {

// The cluster walk used by grapheme_breaks and Graphemes applies the segmentation rules itself;
// next_grapheme_break asks ICU's iterator. Both must agree everywhere.
TEST(Graphemes, ClusterWalkAgreesWithIcu) {
  const std::string_view corpus[] = {
      "plain text, with punctuation!",
      "\r\n\r\r\n\n\x01\xCC\x81",  // controls, CR LF, mark after LF
      "e\xCC\x81\xCC\xA7 a\xE2\x80\x8D"
      "b",                                                 // marks, ZWJ after a letter
      "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7\xE0\xA4\xBF",  // क्षि (virama, spacing mark)
      "\xD8\x80"
      "1 \xD8\x80",  // prepend before a digit and at the end
      "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8\xEA\xB0\x80\xE1\x86\xA8\xED\x95\x9C",          // Hangul L V T, LV T, LV
      "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x87\xAC",  // five indicators
      "\xF0\x9F\x98\x80\xCC\x81\xE2\x80\x8D\xF0\x9F\x98\x80",  // pictograph, mark, ZWJ, pictograph
      "a\xE2\x80\x8D\xF0\x9F\x98\x80",                         // ZWJ after a letter does not join emoji
      "\xF0\x9F\x91\xA9\xF0\x9F\x8F\xBD\xE2\x80\x8D\xF0\x9F\xA4\x9D\xE2\x80\x8D\xF0\x9F\x91\xA8\xF0\x9F\x8F\xBF",
      "1\xEF\xB8\x8F\xE2\x83\xA3#\xE2\x83\xA3",                 // keycaps
      "\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x80\x8D\xF0\x9F\x94\xA5x",  // heart on fire
      "ok\xFF\xE2\x82z\xF0\x9F\x98\xED\xA0\x80",                // ill-formed bytes
  };
  const auto icu_breaks = [](std::string_view text) {
    Offsets icu{0};
    for (std::size_t pos = 0; pos < text.size();) icu.push_back(pos = next_grapheme_break(text, pos));
    return icu;
  };
  for (std::string_view text : corpus)
    EXPECT_EQ(grapheme_breaks(text), icu_breaks(text)) << testing::PrintToString(text);

  // Random mixtures of pieces that interact across their edges.
  const std::string_view pieces[] = {
      "a",
      " ",
      "\r",
      "\n",
      "\x01",
      "\xCC\x81",
      "\xE2\x80\x8D",
      "\xEF\xB8\x8F",
      "\xD8\x80",
      "\xE0\xA4\x95",
      "\xE0\xA5\x8D",
      "\xE0\xA4\xBC",
      "\xE0\xA4\xBF",
      "\xE0\xAE\x95",
      "\xE0\xAF\x8D",
      "\xE1\x84\x80",
      "\xE1\x85\xA1",
      "\xE1\x86\xA8",
      "\xEA\xB0\x80",
      "\xF0\x9F\x87\xA9",
      "\xF0\x9F\x98\x80",
      "\xF0\x9F\x8F\xBD",
      "\xE2\x9D\xA4",
      "\xE2\x83\xA3",
      "\xFF",
      "\xE2\x82",
  };
  std::uint32_t seed = 12345;
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int length = 1 + round % 12;
    for (int i = 0; i < length; ++i) {
      seed = seed * 1664525u + 1013904223u;
      text += pieces[(seed >> 8) % std::size(pieces)];
    }
    EXPECT_EQ(grapheme_breaks(text), icu_breaks(text)) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace platform::text
