#pragma once
// Internal: writing texts into a log line without control characters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::log::detail {

// Appends `text` with control characters escaped (\n, \r, \t, \0, else \u{…}) and ill-formed UTF-8
// replaced by U+FFFD; with `quoted`, also escapes '"' and '\' and adds the surrounding quotes.
// The escaped text takes at most `limit` bytes: a longer one is cut before the character that
// would pass it, and "… N more bytes" follows (after the closing quote), N counting the bytes of
// `text` left out.
void append_escaped(std::string& out, std::string_view text, bool quoted, std::size_t limit = SIZE_MAX);

}  // namespace platform::log::detail
