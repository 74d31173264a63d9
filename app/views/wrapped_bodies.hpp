#pragma once
// Message bodies wrapped once and kept across frames: a frame draws every visible message, and a
// long body (a peer may send a megabyte) must not be wrapped again for every keystroke. A body is
// wrapped again when its text, its mentions' names or styles, the width or the emoji mode change.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/state/app_state.hpp"
#include "app/theme/theme.hpp"
#include "platform/tui/line.hpp"

namespace ovla::app::views {

// A body's lines with the width of the widest one, measured once when it is wrapped.
struct WrappedBody {
  std::vector<platform::tui::Line> lines;
  std::size_t widest = 0;
};
using WrappedLines = std::shared_ptr<const WrappedBody>;

// The lines of the message's body (with its mentions) at `width` cells; the message must have a
// body. Not thread-safe: the views draw on one thread.
WrappedLines wrapped_body(const AppState& state, const core::MessageRecord& message, std::size_t width,
                          const theme::Theme& theme);

// The width of the widest link in the message's body (sanitised in `emoji_mode`), 0 without
// one; kept like the lines. The message must have a body.
std::size_t widest_link_width(const core::MessageRecord& message, std::uint8_t emoji_mode);

// How many bodies are kept, and how many times a body was wrapped since the start (for tests).
std::size_t wrapped_bodies_kept();
std::uint64_t wrapped_bodies_made();
// Forgets every kept body and link width (for tests: the next frame is drawn from scratch).
void wrapped_bodies_forget();

}  // namespace ovla::app::views
