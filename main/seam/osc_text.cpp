/*
 * Filters text one UTF-8 sequence at a time, so a dropped character goes with all its bytes.
 */
#include "main/seam/osc_text.hpp"

namespace ovla::loop {

std::string osc_payload_clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    if (i + length > text.size()) length = text.size() - i;
    char32_t c = lead;
    // Two-byte sequences need decoding because U+0080 to U+009F are encoded that way: C2 9B gives
    // 0x9b and is dropped.
    if (length == 2) c = ((lead & 0x1f) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3f);
    const bool drop = c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == ';' || c == '\\';
    if (!drop) out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace ovla::loop
