#pragma once
// Where the cursor of an input line goes: word boundaries (a word is a run of graphemes that
// begin with a letter, a digit or "_"), the display column of the cursor, and the position under
// a display column on another line. All offsets are bytes into the line's text.

#include <cstddef>
#include <string_view>

#include "app/input/input_line.hpp"

namespace ovla::app {

// The start of the word before the cursor: non-word graphemes are skipped, then the word is
// taken. 0 when only non-word graphemes precede the cursor; the cursor itself when nothing does
// or the cursor is not a valid position.
std::size_t word_start_before_cursor(const InputLine& line);

// The mirror image: the end of the word after the cursor; the end of the text when only
// non-word graphemes follow.
std::size_t word_end_after_cursor(const InputLine& line);

// The start of the cursor's line: just after the last line feed before it, or 0.
std::size_t line_start_before(const InputLine& line);

// The display width of the text from the start of the cursor's line to the cursor.
std::size_t cursor_column(const InputLine& line);

// The offset in text[line_start, line_end) under a display column: the start of the first
// grapheme whose cells run past the column, or the line end. An invalid range counts as empty.
std::size_t position_at_column(std::string_view text, std::size_t line_start, std::size_t line_end, std::size_t column);

}  // namespace ovla::app
