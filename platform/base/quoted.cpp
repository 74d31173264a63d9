/*
 * Escapes byte by byte.
 */
#include "platform/base/quoted.hpp"

#include "platform/base/hex.hpp"

namespace platform::base {

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because a signed char would put UTF-8 bytes below 0x20 and so escape them.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += hex_digits[c >> 4];
          out += hex_digits[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace platform::base
