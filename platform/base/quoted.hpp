#pragma once
// A text in double quotes for debug renderings of records: quotes and backslashes escaped, newline,
// carriage return and tab as \n, \r and \t, other control bytes (and 0x7f) as \u{..} in lower-case
// hex without leading zeros; every other byte as it is.

#include <string>
#include <string_view>

namespace platform::base {

std::string debug_quoted(std::string_view text);

}  // namespace platform::base
