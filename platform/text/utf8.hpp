#pragma once
// UTF-8 validation, decoding and lossy repair.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// True when `offset` is 0, the end of `text`, or the first byte of a sequence (not a continuation
// byte); false past the end.
bool is_char_boundary(std::string_view text, std::size_t offset);

// The replacement character, written in place of ill-formed input.
inline constexpr char32_t replacement_character = U'\uFFFD';

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool utf8_valid(std::string_view text);

// `text` with every maximal ill-formed subsequence replaced by U+FFFD (the same substitution as
// the Unicode "best practice" used by ICU and most languages). Valid input comes back unchanged.
std::string utf8_lossy(std::string_view text);

// One decoded code point and the number of bytes it took.
struct Decoded {
  char32_t code_point;  // U+FFFD for an ill-formed sequence
  std::size_t length;   // bytes consumed, at least 1
  bool valid = true;    // false for an ill-formed sequence
};

// Decodes the code point that starts at byte `offset` of `text`. An ill-formed sequence decodes
// as U+FFFD and consumes its maximal ill-formed prefix (at least one byte). `offset` must be
// smaller than `text.size()`.
Decoded decode_at(std::string_view text, std::size_t offset);

// Appends the UTF-8 form of `code_point` to `out` (U+FFFD for surrogates and values above U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace platform::text
