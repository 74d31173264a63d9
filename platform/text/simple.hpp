#pragma once
// Small text helpers over the properties and the decoder: ASCII lower-casing and comparison, trimming Unicode
// white space, decimal numbers and counting code points.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// The text without leading and trailing Unicode white space (ill-formed bytes are not white space).
std::string_view trim_white_space(std::string_view text);

// The words between runs of Unicode white space (ill-formed bytes belong to words).
std::vector<std::string> split_white_space(std::string_view text);

// A decimal number: ASCII digits after an optional '+'. None when empty, any other character
// appears, or the value is over 2^64 - 1.
std::optional<std::uint64_t> decimal_u64(std::string_view text);

// Number of code points, an ill-formed sequence counting once (as it decodes to one U+FFFD).
std::size_t utf8_length(std::string_view text);

}  // namespace platform::text
