/*
 * Shortens text for display at a character boundary; both renderings take their cut from
 * text_head_length and count what lies beyond it.
 */
#include "platform/base/head.hpp"

namespace platform::base {

std::size_t text_head_length(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  // A sequence has at most three continuation bytes, so stepping back stops there even in
  // malformed text. With limit 1, a two-byte character at the start gives 0.
  std::size_t cut = limit;
  // A continuation byte (10xxxxxx) is inside a character: cut before the character's first byte.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) --cut;
  return cut;
}

std::string more_bytes(std::size_t left_out) { return "… " + std::to_string(left_out) + " more bytes"; }

std::string text_head(std::string_view text, std::size_t limit) {
  const std::size_t cut = text_head_length(text, limit);
  std::string out(text.substr(0, cut));
  if (cut < text.size()) out += more_bytes(text.size() - cut);
  return out;
}

std::string debug_quoted_head(std::string_view text, std::size_t limit) {
  const std::size_t cut = text_head_length(text, limit);
  std::string out = debug_quoted(text.substr(0, cut));
  if (cut < text.size()) out += more_bytes(text.size() - cut);
  return out;
}

}  // namespace platform::base
