#include "platform/text/width.hpp"

#include <algorithm>
#include <array>

#include <unicode/uchar.h>

#include "platform/text/utf8.hpp"

namespace platform::text {

namespace {

struct WidthRange {
  char32_t first;
  char32_t last;
  unsigned char width;
};

// Characters assigned after Unicode 15.0, which the ICU tables we build against do not know yet
// (they read as unassigned there). Consulted only for code points ICU reports as unassigned, so a
// newer ICU's own data wins. Sorted by first code point.
constexpr std::array<WidthRange, 15> newer_characters{{
    {0x2FFC, 0x2FFF, 2},    // ideographic description characters (15.1)
    {0x31E4, 0x31E5, 2},    // CJK strokes (16.0)
    {0x31EF, 0x31EF, 2},    // ideographic description character subtraction (15.1)
    {0x1CC00, 0x1CCF9, 1},  // symbols for legacy computing supplement (16.0)
    {0x1CD00, 0x1CEB3, 1},  // octants and further legacy computing symbols (16.0)
    {0x1F8B2, 0x1F8BB, 1},  // arrows (16.0)
    {0x1F8C0, 0x1F8C1, 1},  // arrows (16.0)
    {0x1FA89, 0x1FA89, 2},  // harp (16.0)
    {0x1FA8F, 0x1FA8F, 2},  // shovel (16.0)
    {0x1FABE, 0x1FABE, 2},  // leafless tree (16.0)
    {0x1FAC6, 0x1FAC6, 2},  // fingerprint (16.0)
    {0x1FADC, 0x1FADC, 2},  // root vegetable (16.0)
    {0x1FADF, 0x1FADF, 2},  // splatter (16.0)
    {0x1FAE9, 0x1FAE9, 2},  // face with bags under eyes (16.0)
    {0x2EBF0, 0x2EE5D, 2},  // CJK unified ideographs extension I (15.1)
}};

int newer_character_width(char32_t c) {
  const auto it = std::upper_bound(newer_characters.begin(), newer_characters.end(), c,
                                   [](char32_t key, const WidthRange& r) { return key < r.first; });
  if (it == newer_characters.begin()) return -1;
  const WidthRange& r = *(it - 1);
  return c <= r.last ? r.width : -1;
}

bool has(char32_t c, UProperty property) { return u_hasBinaryProperty(static_cast<UChar32>(c), property); }

// Width of one code point on its own (no sequence rules). Code points up to U+00A0 are handled
// by the caller.
int code_point_width(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const int8_t type = u_charType(cp);
  if (type == U_UNASSIGNED) {
    const int newer = newer_character_width(c);
    if (newer >= 0) return newer;
    // Code points reserved for future emoji are pictographic already; they will be wide.
    if (has(c, UCHAR_EXTENDED_PICTOGRAPHIC)) return 2;
  }
  if (c == 0xAD) return 1;  // soft hyphen: terminals draw it
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK) return 0;
  if (type == U_FORMAT_CHAR) return has(c, UCHAR_PREPENDED_CONCATENATION_MARK) ? 1 : 0;
  if (has(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return 0;
  const int jamo = u_getIntPropertyValue(cp, UCHAR_HANGUL_SYLLABLE_TYPE);
  if (jamo == U_HST_VOWEL_JAMO || jamo == U_HST_TRAILING_JAMO) return 0;
  const int eaw = u_getIntPropertyValue(cp, UCHAR_EAST_ASIAN_WIDTH);
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
  return 1;
}

constexpr char32_t zero_width_joiner = 0x200D;
constexpr char32_t text_presentation_selector = 0xFE0E;
constexpr char32_t emoji_presentation_selector = 0xFE0F;

// Walks a text once, applying the sequence rules to the cluster-like runs it meets.
class WidthCounter {
 public:
  void add(char32_t c) {
    if (c == emoji_presentation_selector) return on_emoji_selector();
    if (c == text_presentation_selector) return on_text_selector();
    if (c == zero_width_joiner) {
      joining_ = base_is_pictographic_;
      regional_pending_ = false;
      return;
    }
    if (has(c, UCHAR_REGIONAL_INDICATOR)) return on_regional_indicator(c);
    regional_pending_ = false;

    if (has(c, UCHAR_EMOJI_MODIFIER) && base_ != 0 && has(base_, UCHAR_EMOJI_MODIFIER_BASE)) {
      // A skin tone joins its base: the pair is one two-cell emoji.
      widen_base_to(2);
      joining_ = false;
      return;
    }
    if (joining_ && has(c, UCHAR_EXTENDED_PICTOGRAPHIC)) {
      // Pictographs joined by ZWJ draw as one glyph of the first one's width.
      joining_ = false;
      base_ = c;
      return;
    }
    joining_ = false;

    const int w = code_point_width(c);
    total_ += static_cast<std::size_t>(w);
    if (w == 0) return;  // combining marks and the like extend the current base
    base_ = c;
    base_width_ = w;
    base_is_pictographic_ = has(c, UCHAR_EXTENDED_PICTOGRAPHIC);
  }

  // For code points up to U+00A0, which are all one cell and never emoji bases except digits,
  // '#', '*', '©' and '®' (keycaps and emoji presentation).
  void add_narrow(char32_t c) {
    total_ += 1;
    joining_ = false;
    regional_pending_ = false;
    base_ = c;
    base_width_ = 1;
    base_is_pictographic_ = false;
  }

  void uncount_one() { total_ -= 1; }
  std::size_t total() const { return total_; }

 private:
  void widen_base_to(int w) {
    if (base_width_ < w) {
      total_ += static_cast<std::size_t>(w - base_width_);
      base_width_ = w;
    }
  }

  void on_emoji_selector() {
    // An emoji presentation sequence (❤️, ©️, the keycap base 1️) takes two cells.
    if (base_ != 0 && has(base_, UCHAR_EMOJI)) {
      widen_base_to(2);
      base_is_pictographic_ = base_is_pictographic_ || has(base_, UCHAR_EXTENDED_PICTOGRAPHIC);
    }
  }

  void on_text_selector() {
    // A text presentation sequence of a wide emoji (⌚︎) takes one cell, except for the
    // enclosed ideographs, which stay wide.
    const bool enclosed_ideograph = base_ >= 0x1F200 && base_ <= 0x1F2FF;
    if (base_ != 0 && base_width_ == 2 && has(base_, UCHAR_EMOJI_PRESENTATION) && !enclosed_ideograph) {
      total_ -= 1;
      base_width_ = 1;
    }
  }

  void on_regional_indicator(char32_t c) {
    joining_ = false;
    if (regional_pending_) {
      // The second indicator of a pair completes a two-cell flag.
      regional_pending_ = false;
      widen_base_to(2);
      return;
    }
    regional_pending_ = true;
    total_ += 1;
    base_ = c;
    base_width_ = 1;
    base_is_pictographic_ = false;
  }

  std::size_t total_ = 0;
  char32_t base_ = 0;  // the last character that took cells
  int base_width_ = 0;
  bool base_is_pictographic_ = false;
  bool joining_ = false;
  bool regional_pending_ = false;
};

}  // namespace

std::size_t display_width(std::string_view text) {
  WidthCounter counter;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      counter.add_narrow(byte);
      // A carriage return directly before a line feed takes no cell.
      if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') counter.uncount_one();
      ++i;
      continue;
    }
    const Decoded d = decode_at(text, i);
    if (d.code_point <= 0xA0)
      counter.add_narrow(d.code_point);
    else
      counter.add(d.code_point);
    i += d.length;
  }
  return counter.total();
}

std::size_t grapheme_width(std::string_view grapheme) { return display_width(grapheme); }

}  // namespace platform::text
