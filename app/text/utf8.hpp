#pragma once
// The few text helpers the app layer adds to platform/text: decoding with a validity flag,
// boundaries, trimming Unicode white space and ASCII lower-casing.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/text/utf8.hpp"

namespace ovla::app::text {

struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;  // bytes consumed, at least 1 unless the input is empty
  bool valid = false;      // false for an ill-formed sequence (decoded as U+FFFD)
};

// Decodes the code point starting at `pos`; nothing (length 0) at or past the end.
Decoded utf8_decode(std::string_view text, std::size_t pos);

// Appends the UTF-8 form of a code point.
void utf8_append(std::string& out, char32_t cp);

// Number of code points (an ill-formed sequence counts once).
std::size_t utf8_length(std::string_view text);

// True when `pos` is 0, the end, or the first byte of a sequence.
using platform::text::is_char_boundary;

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// The text without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// The full Unicode lower-case mapping.
std::string lower(std::string_view text);

}  // namespace ovla::app::text
