#pragma once
// A text as a JSON string literal.

#include <string>
#include <string_view>

namespace platform::base {

// Appends the text in double quotes: '"' and '\' escaped, the control characters below U+0020 as
// \b \f \n \r \t or \u00XX (lower-case hex digits); every other byte (UTF-8 included) as it is.
void json_string_append(std::string& out, std::string_view text);

}  // namespace platform::base
