#pragma once
// The program's emoji vocabulary: every emoji of Emoji 16.0 (skin-tone variants and components
// left out) with its shortcode and English keywords, in Unicode's order, and the short aliases
// in popularity order. Generated into table_data.cpp by scripts/gen-emoji-table.

#include <span>
#include <string_view>

namespace ovla::app::ui {

struct EmojiRow {
  std::string_view emoji;      // the fully-qualified sequence, UTF-8
  std::string_view shortcode;  // lower-case ASCII, digits, "_" and "-"; unique
  std::string_view keywords;   // search keywords joined by "|"
};

struct EmojiAlias {
  std::string_view alias;
  std::string_view emoji;  // byte for byte the emoji of one table row
};

extern const std::span<const EmojiRow> EMOJI_TABLE;      // 1906 rows
extern const std::span<const EmojiAlias> EMOJI_ALIASES;  // 99 aliases, most popular first

}  // namespace ovla::app::ui
