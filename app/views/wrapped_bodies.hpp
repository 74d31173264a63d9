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

// One message's body as kept across frames, in one emoji mode: its text is checked against the
// message once when it is looked up, and it then answers for its widest link and its lines at any
// width without comparing the text again. A frame looks each body up once (a megabyte body costs
// one comparison, not one per question).
class KeptBody;
using KeptBodyRef = std::shared_ptr<KeptBody>;

// The kept body of the message (which must have one), made when its text changed or none is kept.
// Not thread-safe: the views draw on one thread.
KeptBodyRef kept_body(const core::MessageRecord& message, std::uint8_t emoji_mode);

// The lines of the kept body (with the message's mentions) at `width` cells; `message` is the one
// it was looked up for.
WrappedLines wrapped_body(KeptBody& kept, const AppState& state, const core::MessageRecord& message, std::size_t width,
                          const theme::Theme& theme);
// The same, looking the body up.
WrappedLines wrapped_body(const AppState& state, const core::MessageRecord& message, std::size_t width,
                          const theme::Theme& theme);

// The width of the widest link in the kept body (sanitised in its emoji mode), 0 without one.
std::size_t widest_link_width(KeptBody& kept);
// The same, looking the body up. The message must have a body.
std::size_t widest_link_width(const core::MessageRecord& message, std::uint8_t emoji_mode);

// How many bodies are kept, and how many times a body was wrapped since the start (for tests).
std::size_t wrapped_bodies_kept();
std::uint64_t wrapped_bodies_made();
// Forgets every kept body and link width (for tests: the next frame is drawn from scratch).
void wrapped_bodies_forget();

}  // namespace ovla::app::views
