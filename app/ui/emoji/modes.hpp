#pragma once
// Emoji display modes: terminals disagree about the width of many emoji (those that need U+FE0F,
// skin tones, ZWJ sequences, flags, text-style characters that take skin tones), and every cell
// after a misjudged one shifts. Depending on the mode, graphemes of uncertain width are replaced
// by forms whose width every terminal agrees on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/text/cow_text.hpp"

namespace ovla::app::ui {

// The effective emoji mode, as the app state keeps it.
inline constexpr std::uint8_t emoji_mode_full = 0;        // emoji as sent, tidied
inline constexpr std::uint8_t emoji_mode_compatible = 1;  // only forms of certain width (mosh)
inline constexpr std::uint8_t emoji_mode_full_plain = 2;  // full, substituting least

// Whether `grapheme` must be replaced in `mode`.
bool emoji_needs_substitute(std::string_view grapheme, std::uint8_t mode);

// The replacement of `grapheme` in `mode`.
std::string emoji_substitute(std::string_view grapheme, std::uint8_t mode);

// The two letters of a flag (a grapheme of exactly two regional indicators), such as "RO".
std::optional<std::string> flag_letters(std::string_view grapheme);

// `text` adapted to `mode`: graphemes that need it are
// substituted, and in modes 0 and 1 a space keeps two adjacent flags from fusing. The caller's
// text comes back when nothing changes; ASCII text always does.
CowText emoji_safe_text(std::string_view text, std::uint8_t mode);

}  // namespace ovla::app::ui
