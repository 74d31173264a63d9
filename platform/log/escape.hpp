#pragma once
// Internal: writing texts into a log line without control characters.

#include <string>
#include <string_view>

namespace platform::log::detail {

// Appends `text` with control characters escaped (\n, \r, \t, \0, else \u{…}) and ill-formed UTF-8
// replaced by U+FFFD; with `quoted`, also escapes '"' and '\' and adds the surrounding quotes.
void append_escaped(std::string& out, std::string_view text, bool quoted);

}  // namespace platform::log::detail
