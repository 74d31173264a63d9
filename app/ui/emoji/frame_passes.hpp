#pragma once
// The passes the root view runs over the rows of the drawn frame so that emoji of uncertain width can't shift
// the cells after them: substitution in the frame's emoji mode, and flag letters.

#include <cstdint>
#include <span>

#include "platform/tui/buffer.hpp"

namespace ovla::app::ui {

// Replaces every symbol of one row of a frame's cells that needs it in `mode` by its substitute,
// placed within the cells the symbol took (padded with spaces), in the replaced cell's colours and
// modifiers. Cells covered by a picture or of forced width are left alone.
void emoji_substitution_row(std::span<platform::tui::Cell> row, std::uint8_t mode);

// Modes 0 and 1: a flag drawn right after another symbol that starts with a regional indicator
// is written as its two letters, so that the two can't fuse on the terminal.
void flag_letter_row(std::span<platform::tui::Cell> row, std::uint8_t mode);

}  // namespace ovla::app::ui
