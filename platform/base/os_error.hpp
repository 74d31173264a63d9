#pragma once
// The texts of an operating-system error, in the two forms the program shows them.

#include <string>
#include <system_error>

namespace platform::base {

// The C library's text of an errno (or generic) error: "No such file or directory". Any other
// category's own message.
std::string os_error_text(const std::error_code& error);

// The error's message and its number: "No such file or directory (os error 2)". Any other
// category's own message.
std::string os_error_text_numbered(const std::error_code& error);

}  // namespace platform::base
