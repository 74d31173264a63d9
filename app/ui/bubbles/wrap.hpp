#pragma once
// Wrapping styled text into lines of a given width: paragraphs end at line feeds, lines fill
// greedily word by word (UAX #29 words), links stay whole where they fit, and words wider than a
// line are cut grapheme by grapheme.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tui/line.hpp"
#include "platform/tui/style.hpp"

namespace ovla::app::ui {

// A piece of input text in one style.
struct StyledPiece {
  std::string_view text;
  platform::tui::Style style;
};

// The style that covers bytes [start, end) of a paragraph.
struct StyleRange {
  std::size_t start = 0;
  std::size_t end = 0;
  platform::tui::Style style;
};

// One unit of the greedy fill: a word, a link with what is glued to it, or white space.
struct WordToken {
  std::size_t offset = 0;  // in the paragraph
  std::string_view text;
};

// The pieces (each sanitised in `emoji_mode`) as lines of at most `width` cells (1 when 0); a
// line can only be wider when it holds a single grapheme wider than the line. Every line feed
// ends a line.
std::vector<platform::tui::Line> wrap_pieces(std::span<const StyledPiece> pieces, std::size_t width,
                                             std::uint8_t emoji_mode);

// Appends the lines of one paragraph to `out`, then empties `text` and `ranges`. A paragraph
// always gives at least one line.
void wrap_paragraph(std::size_t width, std::string& text, std::vector<StyleRange>& ranges,
                    std::vector<platform::tui::Line>& out);

// Appends the tokens of the run [run_start, run_end) of `text` (a run is all white space or all
// other characters): the whole run when it begins with a link, else its UAX #29 word segments,
// a segment that starts with closing punctuation (platform::text::never_starts_line) joined to
// the one before it.
void word_tokens(std::string_view text, std::size_t run_start, std::size_t run_end, std::vector<WordToken>& out);

// The byte length of `text` without its trailing Unicode white space.
std::size_t trim_end_len(std::string_view text);

}  // namespace ovla::app::ui
