#pragma once
// Finding emoji by name: the ranked search of the ":" completion and the emoji picker, and the
// exact lookup of a typed shortcode.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace ovla::app::ui {

// One search result; both texts are the static texts of the emoji table or the alias list.
struct EmojiMatch {
  std::string_view label;  // the alias or shortcode that matched
  std::string_view emoji;
  friend bool operator==(const EmojiMatch&, const EmojiMatch&) = default;
};

// How well a candidate matches; lower is better.
enum class MatchRank : std::uint8_t {
  AliasExact = 0,
  ShortcodeExact = 1,
  AliasPrefix = 2,
  KeywordExact = 3,
  ShortcodePrefix = 4,
  WordPrefix = 5,
  ShortcodeContains = 6,
};

// At most `limit` matches for `query` (white space and colons around it ignored, ASCII case
// ignored), best first, no emoji twice. An empty query gives the most popular aliases.
std::vector<EmojiMatch> emoji_search(std::string_view query, std::size_t limit);

// The emoji whose alias or shortcode is exactly `name` (ASCII case ignored), if any.
std::optional<std::string_view> emoji_for_shortcode(std::string_view name);

}  // namespace ovla::app::ui
