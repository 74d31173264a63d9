/*
 * Turns a cursor position into another byte offset or a display column, without changing the line
 * it is given. Word motion walks graphemes outwards from the cursor, and column motion adds up
 * cell widths from a line start. A column measured by cursor_column on one line can be looked up
 * on another with position_at_column.
 */
#include "app/editing/motion.hpp"

#include <algorithm>
#include <vector>

#include "platform/text/properties.hpp"
#include "platform/text/segments.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/width.hpp"

namespace ovla::app {
namespace {

// The size test comes first so that the boundary test gets an offset within the text. An offset
// between the two bytes of U+00E9 is refused.
bool cursor_valid(const InputLine& line) {
  return line.cursor <= line.text.size() && platform::text::is_char_boundary(line.text, line.cursor);
}

bool is_word_grapheme(std::string_view grapheme) {
  const char32_t c = platform::text::decode_at(grapheme, 0).code_point;
  return c == U'_' || platform::text::is_alphabetic(c) || platform::text::is_numeric(c);
}

}  // namespace

std::size_t word_start_before_cursor(const InputLine& line) {
  if (!cursor_valid(line)) return line.cursor;
  const std::string_view before = std::string_view(line.text).substr(0, line.cursor);
  const std::vector<std::size_t> breaks = platform::text::grapheme_breaks(before);
  if (breaks.size() < 2) return line.cursor;
  bool in_word = false;
  std::size_t result = 0;
  // Breaks i and i + 1 enclose one grapheme, and counting down visits the nearest first. For "a.b"
  // with the cursor at 3, "b" sets result to 2, then "." ends the walk.
  for (std::size_t i = breaks.size() - 1; i-- > 0;) {
    const bool word = is_word_grapheme(before.substr(breaks[i], breaks[i + 1] - breaks[i]));
    if (in_word && !word) return result;
    in_word = in_word || word;
    result = breaks[i];
  }
  return in_word ? result : 0;
}

std::size_t word_end_after_cursor(const InputLine& line) {
  if (!cursor_valid(line)) return line.cursor;
  const std::string_view after = std::string_view(line.text).substr(line.cursor);
  if (after.empty()) return line.cursor;
  bool in_word = false;
  std::size_t result = line.text.size();
  const platform::text::Graphemes graphemes(after);
  for (auto it = graphemes.begin(); it != graphemes.end(); ++it) {
    const bool word = is_word_grapheme(*it);
    // Iterator offsets count from the cursor, so it is added back.
    if (in_word && !word) return line.cursor + it.offset();
    in_word = in_word || word;
    result = line.cursor + it.offset() + (*it).size();
  }
  return in_word ? result : line.text.size();
}

std::size_t line_start_before(const InputLine& line) {
  const std::size_t cursor = std::min(line.cursor, line.text.size());
  // The search stops short of the cursor, so a cursor on a line feed still belongs to the line
  // that feed ends.
  const std::size_t feed = std::string_view(line.text).substr(0, cursor).rfind('\n');
  return feed == std::string_view::npos ? 0 : feed + 1;
}

std::size_t cursor_column(const InputLine& line) {
  const std::size_t cursor = std::min(line.cursor, line.text.size());
  const std::size_t start = line_start_before(line);
  return platform::text::display_width(std::string_view(line.text).substr(start, cursor - start));
}

std::size_t position_at_column(std::string_view text, std::size_t line_start, std::size_t line_end,
                               std::size_t column) {
  if (line_start > line_end || line_end > text.size() || !platform::text::is_char_boundary(text, line_start) ||
      !platform::text::is_char_boundary(text, line_end)) {
    return std::min(line_end, text.size());  // nothing to walk
  }
  const std::string_view line = text.substr(line_start, line_end - line_start);
  std::size_t cells = 0;
  const platform::text::Graphemes graphemes(line);
  for (auto it = graphemes.begin(); it != graphemes.end(); ++it) {
    cells += platform::text::grapheme_width(*it);
    // The strict comparison lets zero-width graphemes pass at column 0. With two-cell characters,
    // column 1 gives the first one's start and column 2 the second's.
    if (cells > column) return line_start + it.offset();
  }
  return line_end;
}

}  // namespace ovla::app
