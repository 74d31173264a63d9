// A prepared label must match exactly as its text does: same score, same positions, for every
// kind of label (ASCII, accented, clusters of several characters, long) and every kind of atom.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/fuzzy/matcher.hpp"

namespace platform::fuzzy {
namespace {

using Positions = std::vector<std::uint32_t>;

// Both results of a match, held together so that one comparison covers score and positions.
// Positions are compared even when there is no score, so a refusal must leave the same positions
// behind on both paths.
struct Outcome {
  std::optional<std::uint32_t> score;
  Positions positions;
  bool operator==(const Outcome&) const = default;
};

Outcome match_text(Matcher& matcher, const Pattern& pattern, std::string_view text) {
  Outcome o;
  o.score = matcher.match(pattern, text, &o.positions);
  return o;
}

Outcome match_label(Matcher& matcher, const Pattern& pattern, const Label& label) {
  Outcome o;
  o.score = matcher.match(pattern, label, &o.positions);
  return o;
}

// Labels of every kind the matcher tells apart, joined at random; some longer than 64 characters.
std::vector<std::string> corpus() {
  const char* const words[] = {
      "open",
      "Message",
      "camelCase",
      "x2y",
      "ALLCAPS",
      "café",
      "Zoë",
      "Ångström",
      "Łódź",
      "straße",
      "İstanbul",
      "Ωmega",
      "e\u0301te\u0301",  // combining accents: clusters beginning with ASCII
      "\U0001F600smile",
      "\U0001F1EB\U0001F1F7",
      "ﬁle",
      "x\u200dy",
      "日本語",
      "a\tb",
      "a/b",
      "c,d",
      "e:f",
      "g;h",
      "i|j",
      "k-l",
      "m.n",
      "",
  };
  const char* const joins[] = {" ", "/", ": ", " | ", "_", "", "-"};
  // The fixed seed makes the labels the same on every run, so a failure can be repeated.
  std::mt19937 random(11);
  std::vector<std::string> labels;
  for (int i = 0; i < 600; ++i) {
    std::string label;
    // Every tenth label, starting with the first, draws 1 to 40 words and the rest 1 to 5. One of
    // the words is empty, so an empty label can turn up too.
    const std::size_t n = 1 + random() % (i % 10 == 0 ? 40 : 5);
    for (std::size_t w = 0; w < n; ++w) {
      // The empty join lets two words touch, as in "openMessage", where no delimiter marks the
      // second one.
      if (w > 0) label += joins[random() % std::size(joins)];
      label += words[random() % std::size(words)];
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

// The plain text overload serves as the reference: whatever it returns for a query and a label,
// the prepared label must return too. Each overload has its own matcher, so scratch memory left by
// one cannot influence the other.
TEST(Label, MatchesExactlyAsItsText) {
  const char* const queries[] = {
      "e",         "oe",
      "cae",       "Zoë",
      "zoe",       "café",
      "^op",       "'ang",
      "ang$",      "^open$",
      "!e",        "Ang",
      "ÅNG",       "ss",
      "ß",         "fi",
      "ﬁ",         "istanbul",
      "İ",         "ω",
      "Ω",         "😀",
      "xy",        "cc",
      "ete",       "étè",
      "日本",      "a b",
      "ab",        "2y",
      "mes !caps", "o\\ m",
      "lf",        "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "jk",        "/",
      "|",         "\t",
  };
  const std::vector<std::string> labels = corpus();
  // Growing without a reserve relocates labels already built, which must still match afterwards.
  std::vector<Label> prepared;
  for (const std::string& text : labels) prepared.emplace_back(text);
  Matcher by_text;
  Matcher by_label;
  std::size_t matched = 0;
  for (const char* query : queries) {
    const Pattern pattern = Pattern::parse(query);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      const Outcome expected = match_text(by_text, pattern, labels[i]);
      ASSERT_EQ(match_label(by_label, pattern, prepared[i]), expected) << query << " in " << labels[i];
      matched += expected.score.has_value();
      // A refused pattern does not tell which atom refused, so each atom is compared alone as
      // well. "mes !caps" gives two: a fuzzy "mes" and a negated substring "caps".
      for (const Atom& atom : pattern.atoms) {
        Positions a;
        Positions b;
        const auto alone = by_text.match_atom(atom, labels[i], &a);
        ASSERT_EQ(by_label.match_atom(atom, prepared[i], &b), alone) << query << " in " << labels[i];
        ASSERT_EQ(b, a);
      }
    }
  }
  EXPECT_GT(matched, 1000u);  // the corpus exercises matches, not only refusals
}

// One label object goes from a long accented text through shorter ones, so anything kept from an
// earlier text shows up as a difference from matching the plain text.
TEST(Label, ReassignedLabelForgetsTheOldText) {
  Matcher matcher;
  const Pattern pattern = Pattern::parse("ab");
  Label label("a long label with ä b somewhere after the a, well beyond sixteen bytes");
  ASSERT_TRUE(matcher.match(pattern, label));
  const char* const texts[] = {"ab", "ba", "Åb", "x", "", "a\u0301b"};
  for (const char* text : texts) {
    label.assign(text);
    EXPECT_EQ(label.text(), text);
    EXPECT_EQ(match_label(matcher, pattern, label), match_text(matcher, pattern, text)) << text;
  }
  // A default label acts as an empty text, in which "ab" finds nothing.
  EXPECT_FALSE(matcher.match(pattern, Label()));
}

}  // namespace
}  // namespace platform::fuzzy
