#pragma once
// Unicode character properties and case mapping.

#include <string>
#include <string_view>

namespace platform::text {

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t c);

// Unicode Alphabetic property (letters, letter numbers, many marks of scripts).
bool is_alphabetic(char32_t c);

// Numeric in the broad sense: general category Nd, Nl or No (digits, Roman numerals, fractions…).
bool is_numeric(char32_t c);

// A character a line never starts with, as it closes what comes before it (UAX #14 line break
// classes CL, CP, EX, IS, NS and IN): ")", "]", "!", "?", ",", ".", ":", ";", "…", "」", "。".
bool never_starts_line(char32_t c);

// Extended_Pictographic or Emoji_Component: a character that may be drawn as an emoji or take
// part in an emoji sequence (skin tones, U+200D, U+FE0F, regional indicators, tags, keycaps).
bool is_emoji_character(char32_t c);

// Full Unicode lower-case mapping of a whole text (language-neutral): one character may become
// several ("İ" becomes "i̇"), and a final capital sigma becomes "ς". Ill-formed UTF-8 is first
// repaired as by utf8_lossy.
std::string to_lower_full(std::string_view text);

}  // namespace platform::text
