/*
 * Adapts the platform's UTF-8 and character property functions to the app layer, adding
 * bounds-checked decoding, code point counting and trimming.
 */
#include "app/text/utf8.hpp"

#include "platform/text/properties.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app::text {

Decoded utf8_decode(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {};
  const platform::text::Decoded d = platform::text::decode_at(text, pos);
  return {d.code_point, d.length, d.valid};
}

void utf8_append(std::string& out, char32_t cp) { platform::text::append_utf8(out, cp); }

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  // Ends because each decode inside the text consumes at least one byte, even for an ill-formed
  // sequence.
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += utf8_decode(text, pos).length;
  return count;
}

bool is_white_space(char32_t cp) { return platform::text::is_white_space(cp); }

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded d = utf8_decode(text, start);
    if (!d.valid || !is_white_space(d.cp)) break;
    start += d.length;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Steps back over continuation bytes to the start of the last character: in "a" followed by
    // the three-byte U+3000, end is 4 and back goes from 3 to 1.
    std::size_t back = end - 1;
    while (back > start && !is_char_boundary(text, back)) --back;
    const Decoded d = utf8_decode(text, back);
    // A sequence that stops short of end leaves stray bytes behind it, which are kept rather than
    // trimmed.
    if (!d.valid || back + d.length != end || !is_white_space(d.cp)) break;
    end = back;
  }
  return text.substr(start, end - start);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lower(std::string_view text) { return platform::text::to_lower_full(text); }

}  // namespace ovla::app::text
