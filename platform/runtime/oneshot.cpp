/*
 * Maps the channel's two error enums to fixed texts; the views point at string literals, so they
 * never dangle.
 */
#include "platform/runtime/oneshot.hpp"

namespace platform::runtime {

std::string_view to_text(OneshotError) { return "reply channel closed"; }

std::string_view to_text(OneshotTryError error) {
  switch (error) {
    case OneshotTryError::empty: return "reply not ready";
    case OneshotTryError::closed: return "reply channel closed";
  }
  return "reply channel closed";
}

}  // namespace platform::runtime
