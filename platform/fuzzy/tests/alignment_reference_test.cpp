// The alignment computed only at the cells where the atom's characters occur must agree with the
// plain one over the whole span — score, positions and the choice among equal alignments — which
// this test keeps as a reference for ASCII labels and atoms of one fuzzy atom.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/fuzzy/chars.hpp"
#include "platform/fuzzy/matcher.hpp"
#include "platform/text/utf8.hpp"

namespace platform::fuzzy {
namespace {

using detail::CharClass;

constexpr std::int32_t score_match = 16;
constexpr std::int32_t gap_start = 3;
constexpr std::int32_t gap_extension = 1;
constexpr std::uint8_t bonus_consecutive = gap_start + gap_extension;
constexpr std::int32_t first_char_multiplier = 2;
constexpr std::int32_t impossible = std::numeric_limits<std::int32_t>::min() / 2;

bool is_word(CharClass c) {
  return c == CharClass::Lower || c == CharClass::Upper || c == CharClass::Letter || c == CharClass::Number;
}

std::uint8_t bonus_for(CharClass previous, CharClass current) {
  if (is_word(current)) {
    switch (previous) {
      case CharClass::White: return 10;
      case CharClass::Delimiter: return 9;
      case CharClass::NonWord: return 8;
      default: break;
    }
    if (previous == CharClass::Lower && current == CharClass::Upper) return 7;
    if (previous != CharClass::Number && current == CharClass::Number) return 7;
    return 0;
  }
  return current == CharClass::White ? 10 : 8;
}

struct Result {
  std::uint16_t score;
  std::vector<std::uint32_t> positions;
  bool operator==(const Result&) const = default;
};

// The full dynamic programme over the span from the first place atom[0] can go to the last
// place the final character occurs.
// `label` holds one character per cluster.
std::optional<Result> reference(const std::u32string& p, const std::u32string& label, bool ignore_case,
                                bool fold_accents) {
  const std::size_t m = p.size();
  const std::size_t n = label.size();
  auto at = [&](std::size_t j) -> char32_t { return detail::normalise(label[j], ignore_case, fold_accents); };
  auto bonus_at = [&](std::size_t j) {
    const CharClass previous = j == 0 ? CharClass::White : detail::char_class(label[j - 1]);
    return bonus_for(previous, detail::char_class(label[j]));
  };
  if (m > n) return std::nullopt;
  std::vector<std::uint32_t> found(m);
  std::size_t k = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (at(j) == p[k]) {
      found[k] = static_cast<std::uint32_t>(j);
      if (++k == m) break;
    }
  }
  if (k < m) return std::nullopt;
  const std::size_t first = found.front();
  std::size_t last = n - 1;
  while (at(last) != p[m - 1]) --last;
  const std::size_t width = last - first + 1;
  std::vector<std::uint8_t> bonus(width);
  for (std::size_t j = 0; j < width; ++j) bonus[j] = bonus_at(first + j);
  std::vector<std::int32_t> score(m * width, impossible);
  std::vector<std::uint8_t> runs(m * width);
  std::vector<std::int32_t> from(m * width, -1);
  for (std::size_t j = 0; j < width; ++j) {
    if (at(first + j) == p[0]) {
      score[j] = score_match + bonus[j] * first_char_multiplier;
      runs[j] = bonus[j];
    }
  }
  for (std::size_t i = 1; i < m; ++i) {
    const std::int32_t* above = &score[(i - 1) * width];
    const std::uint8_t* above_run = &runs[(i - 1) * width];
    std::int32_t* row = &score[i * width];
    const std::size_t start = found[i - 1] - first;
    std::int32_t gapped = impossible;
    std::int32_t gapped_from = -1;
    for (std::size_t j = start + 1; j < width; ++j) {
      if (j >= start + 2) {
        gapped -= gap_extension;
        const std::int32_t opened = above[j - 2] - gap_start;
        if (above[j - 2] > impossible && opened >= gapped) {
          gapped = opened;
          gapped_from = static_cast<std::int32_t>(j - 2);
        }
      }
      if (at(first + j) != p[i]) continue;
      if (above[j - 1] > impossible) {
        const std::uint8_t run = std::max({above_run[j - 1], bonus[j], bonus_consecutive});
        row[j] = above[j - 1] + score_match + run;
        runs[i * width + j] = run;
        from[i * width + j] = static_cast<std::int32_t>(j - 1);
      }
      if (gapped > impossible && gapped + score_match + bonus[j] > row[j]) {
        row[j] = gapped + score_match + bonus[j];
        runs[i * width + j] = bonus[j];
        from[i * width + j] = gapped_from;
      }
    }
  }
  const std::int32_t* last_row = &score[(m - 1) * width];
  std::size_t end = found[m - 1] - first;
  for (std::size_t j = end + 1; j < width; ++j) {
    if (last_row[j] > last_row[end]) end = j;
  }
  Result result{static_cast<std::uint16_t>(std::clamp<std::int32_t>(last_row[end], 0, 65535)),
                std::vector<std::uint32_t>(m)};
  std::size_t j = end;
  for (std::size_t i = m; i-- > 0;) {
    result.positions[i] = static_cast<std::uint32_t>(first + j);
    if (i > 0) j = static_cast<std::size_t>(from[i * width + j]);
  }
  return result;
}

TEST(AlignmentReference, RandomAsciiLabelsAgree) {
  // Few distinct letters so that atoms occur many times and alignments tie often; every class
  // of character that earns a bonus.
  const std::string alphabet = "abcAB1 /:-_.";
  std::mt19937 random(7);
  Matcher matcher;
  int matched = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::string label(1 + random() % 40, ' ');
    for (char& c : label) c = alphabet[random() % alphabet.size()];
    std::string query(1 + random() % 5, ' ');
    for (char& c : query) c = "abcAB1/:-_."[random() % 11];
    const Pattern pattern = Pattern::parse(query);
    ASSERT_EQ(pattern.atoms.size(), 1u);
    const Atom& atom = pattern.atoms[0];
    ASSERT_EQ(atom.kind, AtomKind::Fuzzy);
    std::vector<std::uint32_t> positions;
    const std::optional<std::uint16_t> score = matcher.match_atom(atom, label, &positions);
    std::optional<Result> actual;
    if (score) actual = Result{*score, positions};
    const std::u32string chars(label.begin(), label.end());
    const std::optional<Result> expected = reference(atom.text, chars, atom.ignore_case, atom.fold_accents);
    ASSERT_EQ(actual, expected) << '"' << query << "\" in \"" << label << '"';
    matched += expected.has_value();
  }
  EXPECT_GT(matched, 2000);  // the comparison covered many alignments, not only rejections
}

// Labels of characters beyond ASCII (each a cluster of its own, some labels longer than 64),
// prepared once and matched by
// atoms that ignore case or not and fold accents or not: the alignment and each character's
// bonus as the reference computes them from the characters' classes.
TEST(AlignmentReference, RandomLabelsBeyondAsciiAgree) {
  const std::u32string alphabet = U"aAeE\u00e9\u00c9\u00e0\u0141\u0142\u03a9\u03c9\u00df1 /:-_.\u00a0\u65e5";
  const std::u32string query_alphabet = U"aAeE\u00e9\u00c9\u0142\u03c9\u00df1/-";
  std::mt19937 random(5);
  Matcher matcher;
  Label label;
  int matched = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::u32string chars(1 + random() % (trial % 8 == 0 ? 90 : 40), U' ');
    for (char32_t& c : chars) c = alphabet[random() % alphabet.size()];
    std::u32string query_chars(1 + random() % 4, U' ');
    for (char32_t& c : query_chars) c = query_alphabet[random() % query_alphabet.size()];
    std::string text;
    for (const char32_t c : chars) text::append_utf8(text, c);
    std::string query;
    for (const char32_t c : query_chars) text::append_utf8(query, c);
    const Pattern pattern = Pattern::parse(query);
    ASSERT_EQ(pattern.atoms.size(), 1u);
    const Atom& atom = pattern.atoms[0];
    label.assign(text);
    std::vector<std::uint32_t> positions;
    const std::optional<std::uint16_t> score = matcher.match_atom(atom, label, &positions);
    std::optional<Result> actual;
    if (score) actual = Result{*score, positions};
    const std::optional<Result> expected = reference(atom.text, chars, atom.ignore_case, atom.fold_accents);
    ASSERT_EQ(actual, expected) << '"' << query << "\" in \"" << text << '"';
    matched += expected.has_value();
  }
  EXPECT_GT(matched, 2000);
}

// Labels of up to 64 characters find the atom's places through bit masks, longer ones by scanning:
// a label and the same label followed by characters the atom doesn't hold must score alike, with
// the same positions. ASCII and accented labels, every atom kind, atoms that fold accents and ones
// that don't, case-sensitive ones.
TEST(AlignmentReference, ShortLabelsAgreeWithLongOnes) {
  const std::vector<std::string> alphabet = {"a",        "b",        "c",        "A",        "B",       "1",
                                             " ",        "/",        ":",        "-",        "_",       ".",
                                             "\xc3\xa9", "\xc3\x89", "\xc3\xa0", "\xc3\xa7", "\xc5\x81"};
  const std::vector<std::string> query_parts = {"a", "b", "c", "A", "B", "1", "/", "-", "\xc3\xa9", "\xc3\xa7"};
  const std::vector<std::string> prefixes = {"", "", "", "'", "^", "!"};
  std::mt19937 random(11);
  Matcher matcher;
  int matched = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    std::string label;
    for (std::size_t n = 1 + random() % 64; n > 0; --n) label += alphabet[random() % alphabet.size()];
    std::string query = prefixes[random() % prefixes.size()];
    for (std::size_t n = 1 + random() % 4; n > 0; --n) query += query_parts[random() % query_parts.size()];
    const Pattern pattern = Pattern::parse(query);
    std::string padded = label;
    padded.append(70, '#');
    std::vector<std::uint32_t> short_positions;
    std::vector<std::uint32_t> long_positions;
    const std::optional<std::uint32_t> short_score = matcher.match(pattern, label, &short_positions);
    const std::optional<std::uint32_t> long_score = matcher.match(pattern, padded, &long_positions);
    if (pattern.atoms[0].kind == AtomKind::Suffix || pattern.atoms[0].kind == AtomKind::Exact) continue;
    ASSERT_EQ(short_score, long_score) << '"' << query << "\" in \"" << label << '"';
    ASSERT_EQ(short_positions, long_positions) << '"' << query << "\" in \"" << label << '"';
    matched += short_score.has_value() && !pattern.atoms[0].negated;
  }
  EXPECT_GT(matched, 2000);
}

}  // namespace
}  // namespace platform::fuzzy
