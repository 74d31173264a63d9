#include "platform/fuzzy/matcher.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::fuzzy {
namespace {

using Positions = std::vector<std::uint32_t>;

// The positions of a match, or none.
std::optional<Positions> positions_of(Matcher& matcher, std::string_view query, std::string_view label) {
  Positions positions;
  if (!matcher.match(Pattern::parse(query), label, &positions)) return std::nullopt;
  return positions;
}

TEST(Matcher, EveryAtomKind) {
  struct Case {
    std::string query;
    std::string label;
    std::optional<Positions> positions;
  };
  const Case cases[] = {
      // fuzzy: in order, not necessarily together
      {"fb", "foo bar", Positions{0, 4}},
      {"bf", "foo bar", std::nullopt},
      {"fooo", "foo", std::nullopt},
      // substring
      {"'oba", "foobar", Positions{2, 3, 4}},
      {"'fbr", "foo bar", std::nullopt},
      // prefix
      {"^foo", "foobar", Positions{0, 1, 2}},
      {"^bar", "foobar", std::nullopt},
      // suffix
      {"bar$", "foobar", Positions{3, 4, 5}},
      {"foo$", "foobar", std::nullopt},
      // exact
      {"^foobar$", "foobar", Positions{0, 1, 2, 3, 4, 5}},
      {"^foo$", "foobar", std::nullopt},
      {"'foobar$", "foobar", Positions{0, 1, 2, 3, 4, 5}},
      // negated: must not match, adds no positions
      {"!baz", "foobar", Positions{}},
      {"!oba", "foobar", std::nullopt},
      {"!^foo", "foobar", std::nullopt},
      {"!^bar", "foobar", Positions{}},
      {"!bar$", "foobar", std::nullopt},
      {"!^foobar$", "foobar", std::nullopt},
      {"!fb", "foo bar", Positions{}},  // a negated fuzzy atom is a substring
      // all atoms required; positions merged ascending
      {"bar foo", "foo bar", Positions{0, 1, 2, 4, 5, 6}},
      {"bar qux", "foo bar", std::nullopt},
      {"oo !x", "foo", Positions{1, 2}},
      // escapes
      {"o\\ b", "foo bar", Positions{2, 3, 4}},
      {"o\\ b", "foobar", std::nullopt},
      {"\\!x", "a!x", Positions{1, 2}},
      {"\\^a", "^a", Positions{0, 1}},
      {"a\\$", "a$", Positions{0, 1}},
      // no atoms: everything matches
      {"", "anything", Positions{}},
  };
  Matcher matcher;
  for (const Case& c : cases) {
    EXPECT_EQ(positions_of(matcher, c.query, c.label), c.positions) << c.query << " in " << c.label;
  }
}

TEST(Matcher, SmartCaseAndAccents) {
  struct Case {
    std::string query;
    std::string label;
    bool matches;
  };
  const Case cases[] = {
      {"foo", "FOO", true},
      {"Foo", "foo", false},
      {"Foo", "Foo", true},
      {"foo", "F\u00F6\u00F6", true},  // accents fold in the label
      {"fo\u00F6", "foo", false},      // ... unless the atom has one
      {"fo\u00F6", "fo\u00F6", true},
      {"e", "\u00C9t\u00E9", true},       // folded and lower-cased
      {"E", "\u00C9t\u00E9", true},       // folded, case kept
      {"\u00E9", "\u00C9T\u00C9", true},  // "é" ignores case
      {"\u00C9", "\u00E9", false},
      {"'stra", "STRA\u00DFE", true},
  };
  Matcher matcher;
  for (const Case& c : cases) {
    EXPECT_EQ(matcher.match(Pattern::parse(c.query), c.label).has_value(), c.matches) << c.query << " in " << c.label;
  }
}

TEST(Matcher, PositionsCountGraphemeClusters) {
  struct Case {
    std::string query;
    std::string label;
    Positions positions;
  };
  const std::string long_ascii = "\r\n" + std::string(70, 'a') + "b";
  const Case cases[] = {
      // "ü" and the flag are one position each.
      {"ub", "\u00FC\U0001F1E9\U0001F1EA b", {0, 3}},
      // A combining accent joins its letter.
      {"xy", "\u00E9xe\u0301y", {1, 3}},
      // Every cluster begins with an ASCII letter: still one position per cluster.
      {"cafs", "cafe\u0301s", {0, 1, 2, 4}},
      {"c", "e\u0301abcdef", {3}},
      // CR LF is one cluster: in a label of characters below U+0300, in an ASCII label, in a
      // label longer than 64 clusters and in one that needs segmenting.
      {"b", "\u00E9\r\nab", {3}},
      {"b", "a\r\nb", {2}},
      {"b", "abcdefghij\r\nb", {11}},
      {"b", long_ascii, {71}},
      {"z", "e\u0301\r\nz", {2}},
      // A ZWJ sequence is one cluster, matched by its first character.
      {"\U0001F469x", "\U0001F469\u200D\U0001F4BBx", {0, 1}},
  };
  Matcher matcher;
  for (const Case& c : cases) {
    EXPECT_EQ(positions_of(matcher, c.query, c.label), c.positions) << c.query << " in " << c.label;
    Positions prepared;
    ASSERT_TRUE(matcher.match(Pattern::parse(c.query), Label(c.label), &prepared)) << c.label;
    EXPECT_EQ(prepared, c.positions) << c.query << " in " << c.label << ", prepared";
  }
}

TEST(Matcher, BoundaryMatchOutranksScattered) {
  Matcher matcher;
  const Pattern gc = Pattern::parse("gc");
  const std::uint32_t boundary = *matcher.match(gc, "git commit");
  const std::uint32_t scattered = *matcher.match(gc, "magic");
  EXPECT_GT(boundary, scattered);

  // After each delimiter the same holds; consecutive beats spread out.
  for (const char* label : {"a/b", "a,b", "a:b", "a;b", "a|b", "a b"}) {
    EXPECT_GT(*matcher.match(Pattern::parse("b"), label), *matcher.match(Pattern::parse("b"), "ab")) << label;
  }
  EXPECT_GT(*matcher.match(Pattern::parse("abc"), "xabcx"), *matcher.match(Pattern::parse("abc"), "xaxbxcx"));
}

TEST(Matcher, OptimalAlignmentPrefersTheWordStart) {
  Matcher matcher;
  // Greedy would take the "c" of "abc"; the best alignment takes the word starts.
  Positions positions;
  ASSERT_TRUE(matcher.match(Pattern::parse("cm"), "abc commit", &positions));
  EXPECT_EQ(positions, (Positions{4, 6}));
  positions.clear();
  ASSERT_TRUE(matcher.match(Pattern::parse("set"), "select theme", &positions));
  EXPECT_EQ(positions, (Positions{0, 1, 7}));
}

TEST(Matcher, LongLabelsFallBackToAGreedyAlignment) {
  Matcher matcher;
  std::string label = "a";
  label += std::string(70000, 'x');
  label += "bc";
  Positions positions;
  const std::optional<std::uint32_t> score = matcher.match(Pattern::parse("abc"), label, &positions);
  ASSERT_TRUE(score);
  EXPECT_EQ(positions, (Positions{0, 70001, 70002}));
  EXPECT_FALSE(matcher.match(Pattern::parse("abd"), label));
}

TEST(Matcher, ScratchMemoryDoesNotLeakBetweenLabels) {
  Matcher matcher;
  const Pattern pattern = Pattern::parse("ab");
  Positions first;
  ASSERT_TRUE(matcher.match(pattern, "a long label with a b at the end", &first));
  Positions second;
  ASSERT_TRUE(matcher.match(pattern, "ab", &second));
  EXPECT_EQ(second, (Positions{0, 1}));
  EXPECT_FALSE(matcher.match(pattern, "ba"));
  EXPECT_EQ(*matcher.match(pattern, "ab"), *Matcher().match(pattern, "ab"));
}

}  // namespace
}  // namespace platform::fuzzy
