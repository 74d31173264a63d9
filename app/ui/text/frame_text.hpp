#pragma once
// The plain-text form of a drawn frame that the frame log writes: one line per row, every row
// ending in a line feed, the cells a wide symbol covers left out. The toolkit provides it.

#include "platform/tui/buffer_text.hpp"

namespace ovla::app::ui {

using platform::tui::frame_text;

}  // namespace ovla::app::ui
