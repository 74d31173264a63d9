#include "app/ui/text/sanitize.hpp"

#include <string>

#include "app/ui/emoji/modes.hpp"
#include "platform/text/segments.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app::ui {

namespace {

using platform::text::decode_at;

// The decoder yields U+FFFD for an ill-formed sequence; only the character's own three bytes
// are a real U+FFFD.
bool is_ill_formed(std::string_view text, std::size_t offset, const platform::text::Decoded& d) {
  return d.code_point == platform::text::replacement_character && text.substr(offset, d.length) != "\uFFFD";
}

// Bidirectional embeddings, overrides and isolates: drawn, they could reorder a name or a link
// so that it reads as something else.
bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// What `c` is drawn as, or nothing when it stays.
std::string_view replacement_for(char32_t c) {
  if (c == U'\t') return " ";
  if (c == U'\uFFFC') return "@";
  if (is_control(c) || is_bidi_control(c)) return "\uFFFD";
  return {};
}

}  // namespace

CowText sanitize_control(std::string_view text, std::uint8_t emoji_mode) {
  std::size_t first = text.size();
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
    if (!replacement_for(d.code_point).empty() || is_ill_formed(text, i, d)) {
      first = i;
      break;
    }
    i += d.length;
  }
  if (first == text.size()) return emoji_safe_text(text, emoji_mode);

  std::string out(text.substr(0, first));
  out.reserve(text.size() + 8);
  for (std::size_t i = first; i < text.size();) {
    const auto d = decode_at(text, i);
    const std::string_view replacement =
        is_ill_formed(text, i, d) ? std::string_view("\uFFFD") : replacement_for(d.code_point);
    if (replacement.empty())
      out.append(text.substr(i, d.length));
    else
      out.append(replacement);
    i += d.length;
  }
  CowText adapted = emoji_safe_text(out, emoji_mode);
  if (adapted.is_owned()) return adapted;
  return CowText::owned(std::move(out));
}

CowText truncate_to_width(std::string_view text, std::size_t max_width) {
  std::size_t total = 0;
  for (std::string_view g : platform::text::Graphemes(text)) total += platform::text::grapheme_width(g);
  if (total <= max_width) return CowText::borrowed(text);
  if (max_width == 0) return CowText::owned({});

  std::size_t used = 0;
  std::size_t end = 0;
  const platform::text::Graphemes graphemes(text);
  for (auto it = graphemes.begin(); it != graphemes.end(); ++it) {
    const std::size_t w = platform::text::grapheme_width(*it);
    if (used + w > max_width - 1) break;
    used += w;
    end = it.offset() + (*it).size();
  }
  std::string out(text.substr(0, end));
  out += "…";
  return CowText::owned(std::move(out));
}

}  // namespace ovla::app::ui
