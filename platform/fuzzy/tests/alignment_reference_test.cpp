// The alignment computed only at the cells where the atom's characters occur must agree with the
// plain one over the whole span — score, positions and the choice among equal alignments — which
// this test keeps as a reference, with the plain search for the other atom kinds and the rule that
// combines a pattern's atoms.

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

// The score of an alignment given by its ascending positions, counted character by character.
std::int32_t reference_positions_score(const std::u32string& label, const std::vector<std::uint32_t>& positions) {
  auto bonus_at = [&](std::size_t j) {
    const CharClass previous = j == 0 ? CharClass::White : detail::char_class(label[j - 1]);
    return bonus_for(previous, detail::char_class(label[j]));
  };
  std::int32_t score = 0;
  std::uint8_t run = 0;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const std::uint8_t bonus = bonus_at(positions[k]);
    if (k == 0) {
      score += score_match + bonus * first_char_multiplier;
      run = bonus;
    } else if (positions[k] == positions[k - 1] + 1) {
      run = std::max({run, bonus, bonus_consecutive});
      score += score_match + run;
    } else {
      const auto gap = static_cast<std::int32_t>(positions[k] - positions[k - 1] - 1);
      score += score_match + bonus - gap_start - (gap - 1) * gap_extension;
      run = bonus;
    }
  }
  return score;
}

// A substring, prefix, suffix or exact atom: every place it may start, the best of them (the
// earliest of equals).
std::optional<Result> reference_contiguous(const Atom& atom, const std::u32string& label) {
  const std::u32string& p = atom.text;
  const std::size_t m = p.size();
  const std::size_t n = label.size();
  if (m > n || (atom.kind == AtomKind::Exact && m != n)) return std::nullopt;
  std::optional<Result> best;
  for (std::size_t start = 0; start + m <= n; ++start) {
    if (atom.kind == AtomKind::Prefix && start != 0) continue;
    if (atom.kind == AtomKind::Suffix && start != n - m) continue;
    bool found = true;
    for (std::size_t k = 0; k < m && found; ++k) {
      found = detail::normalise(label[start + k], atom.ignore_case, atom.fold_accents) == p[k];
    }
    if (!found) continue;
    Result candidate{0, {}};
    for (std::size_t k = 0; k < m; ++k) candidate.positions.push_back(static_cast<std::uint32_t>(start + k));
    const std::int32_t score = reference_positions_score(label, candidate.positions);
    candidate.score = static_cast<std::uint16_t>(std::clamp<std::int32_t>(score, 0, 65535));
    if (!best || score > reference_positions_score(label, best->positions)) best = candidate;
  }
  return best;
}

struct PatternResult {
  std::uint32_t score = 0;
  std::vector<std::uint32_t> positions;
  bool operator==(const PatternResult&) const = default;
};

// Every positive atom must match and no negated one: the sum of the positive atoms' scores and
// their positions, ascending and without duplicates.
std::optional<PatternResult> reference_pattern(const Pattern& pattern, const std::u32string& label) {
  PatternResult result;
  for (const Atom& atom : pattern.atoms) {
    const std::optional<Result> found = atom.kind == AtomKind::Fuzzy
                                            ? reference(atom.text, label, atom.ignore_case, atom.fold_accents)
                                            : reference_contiguous(atom, label);
    if (found.has_value() == atom.negated) return std::nullopt;
    if (!found) continue;
    result.score += found->score;
    result.positions.insert(result.positions.end(), found->positions.begin(), found->positions.end());
  }
  std::sort(result.positions.begin(), result.positions.end());
  result.positions.erase(std::unique(result.positions.begin(), result.positions.end()), result.positions.end());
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

// Patterns of one to three atoms of every kind, negated or not, against labels of Latin with and
// without accents, Greek, Cyrillic and CJK in both cases, short (matched by bit masks, compared in
// the folded form when the atom allows) and long: the matcher, given the label prepared or as
// text, finds what the plain search finds.
TEST(AlignmentReference, RandomPatternsOfEveryKindAgree) {
  const std::u32string alphabet =
      U"abeoAEO1 /:-_.\u00e9\u00c9\u00e0\u00c5\u00e5\u00df\u0142\u0141\u03c9\u03a9\u0436\u0416\u65e5";
  const std::u32string query_alphabet = U"abeoAEO1/-.\u00e9\u00c9\u00e5\u0142\u03c9\u03a9\u0436\u65e5";
  const char* const prefixes[] = {"", "", "", "'", "^", "!", "!^"};
  const char* const suffixes[] = {"", "", "", "$"};
  std::mt19937 random(13);
  Matcher matcher;
  Label label;
  int matched = 0;
  for (int trial = 0; trial < 6000; ++trial) {
    // Mostly short labels; some beyond 64 characters. Some labels are ASCII only.
    const bool ascii_only = trial % 3 == 0;
    std::u32string chars(1 + random() % (trial % 8 == 0 ? 90 : 40), U' ');
    for (char32_t& c : chars) c = alphabet[random() % (ascii_only ? 13 : alphabet.size())];
    std::string text;
    for (const char32_t c : chars) text::append_utf8(text, c);
    // Half the atoms are taken from the label (its start for a prefix, its end for a suffix), so
    // that every kind matches often; the others are drawn at random.
    std::string query;
    for (std::size_t atoms = 1 + random() % 3; atoms > 0; --atoms) {
      if (!query.empty()) query += ' ';
      const std::string prefix = prefixes[random() % std::size(prefixes)];
      const std::string suffix = suffixes[random() % std::size(suffixes)];
      query += prefix;
      const std::size_t length = std::min<std::size_t>(1 + random() % 3, chars.size());
      if (random() % 2 == 0) {
        std::size_t from = random() % (chars.size() - length + 1);
        if (prefix.ends_with('^')) from = 0;
        if (!suffix.empty()) from = chars.size() - length;
        for (std::size_t k = from; k < from + length; ++k) {
          if (chars[k] == U' ') query += '\\';  // an escaped space stays in the atom
          text::append_utf8(query, chars[k]);
        }
      } else {
        for (std::size_t n = length; n > 0; --n) {
          text::append_utf8(query, query_alphabet[random() % query_alphabet.size()]);
        }
      }
      query += suffix;
    }
    const Pattern pattern = Pattern::parse(query);
    const std::optional<PatternResult> expected = reference_pattern(pattern, chars);

    label.assign(text);
    std::vector<std::uint32_t> positions;
    const std::optional<std::uint32_t> score = matcher.match(pattern, label, &positions);
    std::optional<PatternResult> actual;
    if (score) actual = PatternResult{*score, positions};
    ASSERT_EQ(actual, expected) << '"' << query << "\" in \"" << text << '"';
    if (!score) {
      ASSERT_TRUE(positions.empty()) << '"' << query << "\" in \"" << text << '"';
    }

    std::vector<std::uint32_t> text_positions;
    const std::optional<std::uint32_t> text_score = matcher.match(pattern, text, &text_positions);
    ASSERT_EQ(text_score, score) << '"' << query << "\" in \"" << text << '"';
    ASSERT_EQ(text_positions, positions) << '"' << query << "\" in \"" << text << '"';
    matched += expected.has_value();
  }
  EXPECT_GT(matched, 1500);  // many matches compared, not only refusals
}

}  // namespace
}  // namespace platform::fuzzy
