/*
 * Builds the display text of a terminal error from a fixed sentence per kind and, when there is
 * one, the system's error description.
 */
#include "platform/tui/error.hpp"

#include <cstring>

namespace platform::tui {

std::string Error::text() const {
  std::string text;
  switch (kind) {
    case ErrorKind::Write: text = "writing to the terminal failed"; break;
    case ErrorKind::Read: text = "reading the terminal failed"; break;
    case ErrorKind::Size: text = "asking the terminal for its size failed"; break;
    case ErrorKind::Mode: text = "changing the terminal mode failed"; break;
    case ErrorKind::InputReader: text = "starting the terminal input reader failed"; break;
  }
  if (os_error != 0) {
    text += ": ";
    // A later strerror call may overwrite its buffer, so the description is copied here.
    text += std::strerror(os_error);
  }
  return text;
}

}  // namespace platform::tui
