#pragma once
// Small UTF-8 helpers the app layer needs for key texts, names and pasted text: decoding one
// code point, Unicode white space, trimming and ASCII case mapping. Invalid bytes never throw;
// they decode as one-byte U+FFFD so callers always make progress.

#include <cstddef>
#include <string>
#include <string_view>

namespace ovla::app::text {

struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;  // bytes consumed, at least 1 unless the input is empty
  bool valid = false;
};

// Decodes the code point starting at `pos`; an invalid or truncated sequence gives U+FFFD
// with length 1 and valid false.
Decoded utf8_decode(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a Unicode scalar value.
void utf8_append(std::string& out, char32_t cp);

// Number of code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);

// True when `pos` is 0, the end, or the first byte of a sequence.
bool is_char_boundary(std::string_view text, std::size_t pos);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace ovla::app::text
