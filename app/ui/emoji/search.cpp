/*
 * Ranks emoji against a typed name. The query is trimmed, lower-cased and given a second form with
 * underscores for hyphens; matching aliases and table rows become candidates, sorted by rank,
 * popularity and table order, then cut to the limit without repeating an emoji. A query with
 * nothing left after trimming skips the matching and lists aliases in their stored order. The
 * exact lookup is separate: it lower-cases the name but neither trims nor ranks.
 */
#include "app/ui/emoji/search.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "app/ui/emoji/table.hpp"
#include "platform/text/properties.hpp"
#include "platform/text/simple.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app::ui {

namespace {

// The largest value, so that an emoji without an alias sorts after those with one of equal rank.
constexpr std::size_t no_popularity = std::numeric_limits<std::size_t>::max();

// `popularity` is a position in the alias list, smaller meaning more popular. `row` breaks ties
// between table rows; alias candidates leave it 0, since no two of them share a popularity.
struct EmojiCandidate {
  std::string_view label;
  std::size_t popularity;
  std::size_t row;
  MatchRank rank;
  std::string_view emoji;
};

using platform::text::ascii_lower;

// The query without surrounding white space, then without the colons around it.
std::string_view trim_query(std::string_view query) {
  std::size_t start = 0;
  while (start < query.size()) {
    const auto d = platform::text::decode_at(query, start);
    if (!platform::text::is_white_space(d.code_point)) break;
    start += d.length;
  }
  query.remove_prefix(start);
  // Walk back over whole characters: a white-space character ends where the text ends.
  for (;;) {
    std::size_t last = query.size();
    if (last == 0) break;
    do --last;
    while (last > 0 && !platform::text::is_char_boundary(query, last));
    const auto d = platform::text::decode_at(query, last);
    if (last + d.length != query.size() || !platform::text::is_white_space(d.code_point)) break;
    query.remove_suffix(query.size() - last);
  }
  while (!query.empty() && query.front() == ':') query.remove_prefix(1);
  while (!query.empty() && query.back() == ':') query.remove_suffix(1);
  return query;
}

// Calls `f` with each piece of `text` between the characters of `separators`; stops when `f`
// returns true and returns true then.
template <class F>
bool any_piece(std::string_view text, std::string_view separators, F f) {
  // Empty pieces count too: an empty `text` calls `f` once with an empty view.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of(separators, start);
    if (f(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Compares with the keyword's spaces read as underscores, so "red hair" equals the typed
// "red_hair". Hyphens in the keyword are not converted; such a keyword matches through the plain
// lower-cased query instead.
bool keyword_equals_norm(std::string_view keyword, std::string_view norm) {
  if (keyword.size() != norm.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i)
    if ((keyword[i] == ' ' ? '_' : keyword[i]) != norm[i]) return false;
  return true;
}

// The tests run from the best rank to the worst and the first hit decides, so their order must
// follow MatchRank. Keywords are compared with `lower`, which keeps the user's spaces and hyphens;
// shortcodes are compared with `norm`.
std::optional<MatchRank> row_rank(const EmojiRow& row, std::string_view lower, std::string_view norm) {
  if (row.shortcode == norm) return MatchRank::ShortcodeExact;
  if (any_piece(row.keywords, "|", [&](std::string_view k) { return k == lower || keyword_equals_norm(k, norm); }))
    return MatchRank::KeywordExact;
  if (row.shortcode.starts_with(norm)) return MatchRank::ShortcodePrefix;
  // A word may start inside a keyword, after a space or hyphen ("hair" in "red hair"), or inside a
  // shortcode, after an underscore.
  const bool word_prefix = any_piece(row.keywords, "|",
                                     [&](std::string_view k) {
                                       return k.starts_with(lower) || any_piece(k, "- ", [&](std::string_view w) {
                                                return w.starts_with(lower);
                                              });
                                     }) ||
                           any_piece(row.shortcode, "_", [&](std::string_view w) { return w.starts_with(norm); });
  if (word_prefix) return MatchRank::WordPrefix;
  if (row.shortcode.find(norm) != std::string_view::npos) return MatchRank::ShortcodeContains;
  return std::nullopt;
}

// The first alias counts, so an emoji with two aliases takes the more popular position.
std::size_t popularity_of(std::string_view emoji) {
  for (std::size_t j = 0; j < EMOJI_ALIASES.size(); ++j)
    if (EMOJI_ALIASES[j].emoji == emoji) return j;
  return no_popularity;
}

bool taken(const std::vector<EmojiMatch>& matches, std::string_view emoji) {
  return std::ranges::any_of(matches, [emoji](const EmojiMatch& m) { return m.emoji == emoji; });
}

}  // namespace

std::vector<EmojiMatch> emoji_search(std::string_view query, std::size_t limit) {
  std::vector<EmojiMatch> matches;
  if (limit == 0) return matches;
  const std::string_view trimmed = trim_query(query);
  if (trimmed.empty()) {
    for (const EmojiAlias& a : EMOJI_ALIASES) {
      if (matches.size() >= limit) break;
      // Two aliases can name one emoji; the more popular one supplies the label.
      if (!taken(matches, a.emoji)) matches.push_back({a.alias, a.emoji});
    }
    return matches;
  }

  const std::string lower = ascii_lower(trimmed);
  std::string norm = lower;
  std::ranges::replace(norm, '-', '_');

  std::vector<EmojiCandidate> candidates;
  for (std::size_t j = 0; j < EMOJI_ALIASES.size(); ++j) {
    const EmojiAlias& a = EMOJI_ALIASES[j];
    // An alias is listed once, as exact or as prefix. Its emoji may come up again from the table
    // below; the final loop drops the repeat.
    if (a.alias == lower)
      candidates.push_back({a.alias, j, 0, MatchRank::AliasExact, a.emoji});
    else if (a.alias.starts_with(lower))
      candidates.push_back({a.alias, j, 0, MatchRank::AliasPrefix, a.emoji});
  }
  for (std::size_t i = 0; i < EMOJI_TABLE.size(); ++i) {
    const EmojiRow& row = EMOJI_TABLE[i];
    if (const auto rank = row_rank(row, lower, norm))
      candidates.push_back({row.shortcode, popularity_of(row.emoji), i, *rank, row.emoji});
  }
  std::ranges::stable_sort(candidates, [](const EmojiCandidate& a, const EmojiCandidate& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    if (a.popularity != b.popularity) return a.popularity < b.popularity;
    return a.row < b.row;
  });
  // Repeats are dropped after sorting, so an emoji keeps the label of its best match: for "heart"
  // the alias wins over the row "red_heart".
  for (const EmojiCandidate& c : candidates) {
    if (matches.size() >= limit) break;
    if (!taken(matches, c.emoji)) matches.push_back({c.label, c.emoji});
  }
  return matches;
}

std::optional<std::string_view> emoji_for_shortcode(std::string_view name) {
  const std::string lower = ascii_lower(name);
  // Aliases go first, so a name that is both an alias and another row's shortcode gives the
  // alias's emoji.
  for (const EmojiAlias& a : EMOJI_ALIASES)
    if (a.alias == lower) return a.emoji;
  for (const EmojiRow& row : EMOJI_TABLE)
    if (row.shortcode == lower) return row.emoji;
  return std::nullopt;
}

}  // namespace ovla::app::ui
