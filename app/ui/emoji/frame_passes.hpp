#pragma once
// The passes the root view runs over the drawn frame so that emoji of uncertain width can't shift
// the cells after them: substitution in the current emoji mode, and flag letters.

#include "platform/tui/buffer.hpp"

namespace ovla::app::ui {

// Replaces every symbol that needs it in current_emoji_mode() by its substitute, placed within
// the cells the symbol took (padded with spaces), in the replaced cell's colours and modifiers.
// Cells covered by a picture or of forced width are left alone.
void emoji_substitution_pass(platform::tui::Buffer& buffer);

// Modes 0 and 1: a flag drawn right after another symbol that starts with a regional indicator
// is written as its two letters, so that the two can't fuse on the terminal.
void flag_letter_pass(platform::tui::Buffer& buffer);

}  // namespace ovla::app::ui
