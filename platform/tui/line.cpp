#include "platform/tui/line.hpp"

#include "platform/text/segments.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/width.hpp"
#include "platform/tui/code_point_facts.hpp"

namespace platform::tui {

namespace {

// The width of `text` measured cluster by cluster.
std::size_t grapheme_walk_width(std::string_view text) {
  std::size_t width = 0;
  for (std::string_view grapheme : platform::text::Graphemes(text)) {
    width += platform::text::grapheme_width(grapheme);
  }
  return width;
}

}  // namespace

std::size_t text_width(std::string_view text) {
  // ASCII without a carriage return takes one cell per byte; a code point of the Basic
  // Multilingual Plane whose cluster break property is Other is a cluster of its own next to
  // those and to others like it (box drawing, rules, most letters), and takes its own width.
  std::size_t width = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80 && byte != '\r') {
      ++width;
      ++at;
      continue;
    }
    if (byte < 0xC2 || byte >= 0xF0) return grapheme_walk_width(text);
    const platform::text::Decoded d = platform::text::decode_at(text, at);
    if (!d.valid) return grapheme_walk_width(text);
    const CodePointFacts facts = bmp_code_point_facts(d.code_point);
    if (!facts.alone) return grapheme_walk_width(text);
    width += facts.width;
    at += d.length;
  }
  return width;
}

std::size_t Line::width() const {
  std::size_t width = 0;
  for (const Span& span : spans) width += span.width();
  return width;
}

}  // namespace platform::tui
