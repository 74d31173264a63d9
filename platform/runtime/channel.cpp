/*
 * Turns channel failures into fixed wording; the returned views point at string literals, so they
 * stay valid for the whole run.
 */
#include "platform/runtime/channel.hpp"

namespace platform::runtime {

std::string_view send_error_text() { return "channel closed"; }

std::string_view to_text(TrySendErrorKind kind) {
  switch (kind) {
    case TrySendErrorKind::full: return "channel full";
    case TrySendErrorKind::closed: return "channel closed";
  }
  // Reached only for a value outside the enumerators.
  return "channel closed";
}

std::string_view to_text(TryRecvError error) {
  switch (error) {
    case TryRecvError::empty: return "channel empty";
    case TryRecvError::closed: return "channel closed";
  }
  return "channel closed";
}

}  // namespace platform::runtime
