#pragma once
// Internal: the character facts the matcher needs — class for word-boundary bonuses, upper case,
// simple lower case and accent folding — with a fast path for ASCII.

#include <array>
#include <cstdint>
#include <string_view>

namespace platform::fuzzy::detail {

enum class CharClass : std::uint8_t { White, Delimiter, NonWord, Lower, Upper, Letter, Number };

// Word boundaries of the default configuration follow white space and these characters.
inline constexpr std::string_view delimiters = "/,:;|";

constexpr CharClass ascii_class_of(char32_t c) {
  if (c >= U'a' && c <= U'z') return CharClass::Lower;
  if (c >= U'A' && c <= U'Z') return CharClass::Upper;
  if (c >= U'0' && c <= U'9') return CharClass::Number;
  if (c == U' ' || (c >= U'\t' && c <= U'\r')) return CharClass::White;
  if (delimiters.find(static_cast<char>(c)) != std::string_view::npos) return CharClass::Delimiter;
  return CharClass::NonWord;
}

inline constexpr std::array<CharClass, 128> ascii_classes = [] {
  std::array<CharClass, 128> table{};
  for (char32_t c = 0; c < 128; ++c) table[c] = ascii_class_of(c);
  return table;
}();

// Any character; ASCII and the alphabets below U+0800 from tables.
CharClass char_class(char32_t c);
// The classes of the characters below char_class_table_end, for loops that look up many.
inline constexpr char32_t char_class_table_end = 0x800;
const CharClass* char_class_table();
bool is_upper(char32_t c);
char32_t to_lower(char32_t c);
char32_t fold_accent(char32_t c);

constexpr char32_t ascii_lower(char32_t c) { return (c >= U'A' && c <= U'Z') ? c + 32 : c; }

char32_t normalise_non_ascii(char32_t c, bool ignore_case, bool fold);

// Characters below this have their normalised forms in a table.
inline constexpr char32_t normalise_table_end = 0x800;
// The table of normalise(c, ignore_case, fold) for every c below normalise_table_end; nullptr
// when neither flag is set (every character is then itself).
const char32_t* normalise_table(bool ignore_case, bool fold);
// The same characters' normalised forms as bytes where they are ASCII, 0x80 where not.
const unsigned char* narrow_table(bool ignore_case, bool fold);

// A label character as an atom compares it: accent-folded when `fold`, lower-cased when
// `ignore_case`.
inline char32_t normalise(char32_t c, bool ignore_case, bool fold) {
  if (c < 0x80) return ignore_case ? ascii_lower(c) : c;
  return normalise_non_ascii(c, ignore_case, fold);
}

}  // namespace platform::fuzzy::detail
