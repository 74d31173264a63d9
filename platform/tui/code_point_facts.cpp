#include "platform/tui/code_point_facts.hpp"

#include "platform/text/properties.hpp"
#include "platform/text/segments.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/width.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <string>

namespace platform::tui {

CodePointFacts bmp_code_point_facts(char32_t c) {
  // Each entry holds the width plus one in its low five bits, 0x20 when the code point stands
  // alone and 0x40 when it is plain; 0 until the code point is first measured.
  static std::array<std::atomic<std::uint8_t>, 0x10000> known{};
  std::atomic<std::uint8_t>& slot = known[c];
  if (const std::uint8_t k = slot.load(std::memory_order_relaxed); k != 0) {
    return CodePointFacts{static_cast<std::uint16_t>((k & 0x1F) - 1), (k & 0x40) != 0, (k & 0x20) != 0};
  }
  std::string symbol;
  platform::text::append_utf8(symbol, c);
  const std::size_t w = platform::text::grapheme_width(symbol);
  const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
  const CodePointFacts facts{static_cast<std::uint16_t>(std::min<std::size_t>(w, 0xFFFF)),
                             w == 1 && !control && !platform::text::is_emoji_character(c),
                             platform::text::cluster_break_other(c)};
  if (w < 0x1F) {
    slot.store(static_cast<std::uint8_t>((w + 1) | (facts.alone ? 0x20 : 0) | (facts.plain ? 0x40 : 0)),
               std::memory_order_relaxed);
  }
  return facts;
}

}  // namespace platform::tui
