/*
 * Checks how a query string becomes a list of atoms. The first test covers splitting at blanks,
 * the markers that choose an atom's kind or negate it, and backslash escapes. The second covers
 * the case and accent flags, which are worked out for each atom separately. No matching happens
 * here.
 */
#include "platform/fuzzy/pattern.hpp"

#include <gtest/gtest.h>

namespace platform::fuzzy {
namespace {

// What the syntax test expects of one atom; the case and accent flags are left out.
struct AtomCase {
  std::u32string text;
  AtomKind kind;
  bool negated;
};

TEST(Pattern, Syntax) {
  struct Case {
    std::string query;
    std::vector<AtomCase> atoms;
  };
  // Queries made only of blanks or markers must yield no atom at all, not an atom with empty text.
  const Case cases[] = {
      {"", {}},
      {"  ", {}},
      {"!", {}},
      {"^", {}},
      {"!^$", {}},
      {"foo", {{U"foo", AtomKind::Fuzzy, false}}},
      {"foo  bar", {{U"foo", AtomKind::Fuzzy, false}, {U"bar", AtomKind::Fuzzy, false}}},
      {"foo\\ bar", {{U"foo bar", AtomKind::Fuzzy, false}}},
      {"'foo", {{U"foo", AtomKind::Substring, false}}},
      {"^foo", {{U"foo", AtomKind::Prefix, false}}},
      {"foo$", {{U"foo", AtomKind::Suffix, false}}},
      {"^foo$", {{U"foo", AtomKind::Exact, false}}},
      {"'foo$", {{U"foo", AtomKind::Exact, false}}},
      {"!foo", {{U"foo", AtomKind::Substring, true}}},
      {"!^foo", {{U"foo", AtomKind::Prefix, true}}},
      {"!foo$", {{U"foo", AtomKind::Suffix, true}}},
      {"\\!foo", {{U"!foo", AtomKind::Fuzzy, false}}},
      {"\\^foo", {{U"^foo", AtomKind::Fuzzy, false}}},
      {"\\'foo", {{U"'foo", AtomKind::Fuzzy, false}}},
      {"foo\\$", {{U"foo$", AtomKind::Fuzzy, false}}},
      {"!\\^foo", {{U"^foo", AtomKind::Substring, true}}},
      {"a\\ b$ !c", {{U"a b", AtomKind::Suffix, false}, {U"c", AtomKind::Substring, true}}},
      {"caf\u00E9", {{U"caf\u00E9", AtomKind::Fuzzy, false}}},
  };
  for (const Case& c : cases) {
    const Pattern pattern = Pattern::parse(c.query);
    // This has to stop the test on a mismatch, because the loop below indexes both lists by the
    // expected count.
    ASSERT_EQ(pattern.atoms.size(), c.atoms.size()) << c.query;
    for (std::size_t i = 0; i < c.atoms.size(); ++i) {
      EXPECT_EQ(pattern.atoms[i].text, c.atoms[i].text) << c.query;
      EXPECT_EQ(pattern.atoms[i].kind, c.atoms[i].kind) << c.query;
      EXPECT_EQ(pattern.atoms[i].negated, c.atoms[i].negated) << c.query;
    }
  }
}

TEST(Pattern, CaseAndAccentsPerAtom) {
  // "Foo" keeps its case without affecting "foo" beside it.
  const Pattern pattern = Pattern::parse("foo Foo caf\u00E9 \u00C9t\u00E9");
  ASSERT_EQ(pattern.atoms.size(), 4u);
  EXPECT_TRUE(pattern.atoms[0].ignore_case);
  EXPECT_TRUE(pattern.atoms[0].fold_accents);
  EXPECT_FALSE(pattern.atoms[1].ignore_case);
  EXPECT_TRUE(pattern.atoms[2].ignore_case);
  EXPECT_FALSE(pattern.atoms[2].fold_accents);
  EXPECT_FALSE(pattern.atoms[3].ignore_case);  // "É" is an upper-case letter
  EXPECT_FALSE(pattern.atoms[3].fold_accents);
}

}  // namespace
}  // namespace platform::fuzzy
