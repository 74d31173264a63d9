#pragma once
// Outside text made safe to show: control characters written out, so that a configuration file, a
// command line or a peer can't reach the terminal with them.

#include <string>
#include <string_view>

namespace platform::text {

// The text (invalid UTF-8 replaced) with C0 and C1 control characters and DEL written as \u{..},
// keeping line feeds when `keep_newlines`. Escaping twice changes nothing more.
std::string escape_controls(std::string_view text, bool keep_newlines = false);

}  // namespace platform::text
