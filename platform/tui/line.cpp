#include "platform/tui/line.hpp"

#include "platform/text/segments.hpp"
#include "platform/text/width.hpp"

namespace platform::tui {

std::size_t text_width(std::string_view text) {
  // Plain ASCII without a carriage return takes one cell per byte.
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') {
      ascii = false;
      break;
    }
  }
  if (ascii) return text.size();
  std::size_t width = 0;
  for (std::string_view grapheme : platform::text::Graphemes(text)) {
    width += platform::text::grapheme_width(grapheme);
  }
  return width;
}

std::size_t Line::width() const {
  std::size_t width = 0;
  for (const Span& span : spans) width += span.width();
  return width;
}

}  // namespace platform::tui
