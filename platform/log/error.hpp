#pragma once
// The logging facility's error.

#include <string>

namespace platform::log {

struct LogError {
  enum class Kind {
    AlreadyInstalled,  // "a process-wide logger is already installed"
    WriterThread,      // "starting the log writer thread: " and the system's reason
  };
  Kind kind;
  std::string detail;  // the system's reason, for WriterThread

  std::string text() const;
};

}  // namespace platform::log
