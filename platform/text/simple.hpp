#pragma once
// Small text helpers over the properties and the decoder: ASCII lower-casing and comparison, trimming Unicode
// white space and counting code points.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// The text without leading and trailing Unicode white space (ill-formed bytes are not white space).
std::string_view trim_white_space(std::string_view text);

// Number of code points, an ill-formed sequence counting once (as it decodes to one U+FFFD).
std::size_t utf8_length(std::string_view text);

}  // namespace platform::text
