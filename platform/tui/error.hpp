#pragma once
// The error of the terminal layer: which operation failed and the operating system's error.

#include <cstdint>
#include <string>

namespace platform::tui {

enum class ErrorKind : std::uint8_t {
  Write,        // "writing to the terminal failed"
  Read,         // "reading the terminal failed"
  Size,         // "asking the terminal for its size failed"
  Mode,         // "changing the terminal mode failed"
  InputReader,  // "starting the terminal input reader failed"
};

struct Error {
  ErrorKind kind = ErrorKind::Write;
  int os_error = 0;  // errno value, 0 when there is none

  // The display text: the kind's fixed text, then ": " and the system's description of
  // os_error when set.
  std::string text() const;
  friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace platform::tui
