/*
 * Turns a logging error into its message.
 */
#include "platform/log/error.hpp"

namespace platform::log {

std::string LogError::text() const {
  switch (kind) {
    case Kind::AlreadyInstalled: return "a process-wide logger is already installed";
    case Kind::WriterThread: return "starting the log writer thread: " + detail;
  }
  // Reached only if kind holds no named enumerator.
  return "logging error";
}

}  // namespace platform::log
