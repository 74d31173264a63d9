/*
 * Repairs the text's UTF-8 if needed, then copies it byte by byte, replacing each control
 * character with its code point in hexadecimal.
 */
#include "platform/text/escape.hpp"

#include "platform/text/utf8.hpp"

namespace platform::text {

namespace {

void append_escaped(std::string& out, unsigned char c) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\u{";
  if (c >= 0x10) out += digits[c >> 4];
  out += digits[c & 0xf];
  out += '}';
}

}  // namespace

std::string escape_controls(std::string_view text, bool keep_newlines) {
  const std::string valid = utf8_valid(text) ? std::string(text) : utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    const unsigned char next = i + 1 < valid.size() ? static_cast<unsigned char>(valid[i + 1]) : 0;
    if (c == '\n' && keep_newlines) {
      out += '\n';
    } else if (c < 0x20 || c == 0x7f) {
      append_escaped(out, c);
    } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
      append_escaped(out, next);  // a C1 control, U+0080 to U+009F
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace platform::text
