/*
 * Decides for one grapheme at a time whether it can be drawn as it is in a given mode, and builds
 * a replacement if not. emoji_needs_substitute runs the checks and emoji_substitute makes the
 * repair; callers ask the first and use the second when it answers true. Both decode the grapheme
 * into code points, work on that list and encode the result again. emoji_safe_text applies the
 * pair to a whole text and also keeps neighbouring flags apart. No state is kept between calls.
 */
#include "app/ui/emoji/modes.hpp"

#include <algorithm>
#include <vector>

#include <unicode/uchar.h>

#include "platform/text/segments.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/width.hpp"

namespace ovla::app::ui {

namespace {

constexpr char32_t zwj = 0x200D;
constexpr char32_t vs16 = 0xFE0F;
constexpr char32_t vs15 = 0xFE0E;

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }
bool is_skin_tone(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
// Characters that modify or join others: the joiner, the keycap mark U+20E3, U+FE0F, skin tones
// and tag characters. U+FE0E is not among them, so with_presentation_selectors handles it
// separately.
bool is_component(char32_t c) {
  return c == zwj || c == 0x20E3 || c == vs16 || is_skin_tone(c) || (c >= 0xE0020 && c <= 0xE007F);
}
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Emoji that take skin tones but are drawn as text unless U+FE0F follows them, with the
// substitutes that the compatible mode draws instead.
struct TextStyleBase {
  char32_t base;
  char32_t substitute;
};
constexpr TextStyleBase text_style_bases[] = {
    {0x261D, 0x1F446}, {0x26F9, 0x1F3C0},  {0x270C, 0x262E},   {0x270D, 0x1F4DD}, {0x1F3CB, 0x1F4AA},
    {0x1F3CC, 0x26F3}, {0x1F574, 0x1F57A}, {0x1F575, 0x1F50D}, {0x1F590, 0x270B},
};

bool is_text_style_base(char32_t c) {
  return std::ranges::any_of(text_style_bases, [c](const TextStyleBase& b) { return b.base == c; });
}
// A character that isn't in the table comes back unchanged, so this can be applied to every
// character of a grapheme.
char32_t compatible_substitute(char32_t c) {
  for (const TextStyleBase& b : text_style_bases)
    if (b.base == c) return b.substitute;
  return c;
}
// Asks ICU about every emoji that takes a skin tone, not just those in the table above.
bool is_modifier_base(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_MODIFIER_BASE); }

std::string utf8_of(char32_t c) {
  std::string out;
  platform::text::append_utf8(out, c);
  return out;
}

// A character's own width: controls 0, printable ASCII 1, others as the width tables say.
std::size_t char_width(char32_t c) {
  if (is_control(c)) return 0;
  if (c >= 0x20 && c <= 0x7E) return 1;
  return platform::text::display_width(utf8_of(c));
}
bool is_one_cell(char32_t c) { return (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && char_width(c) == 1); }

using Chars = std::vector<char32_t>;

Chars decode(std::string_view text) {
  Chars chars;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = platform::text::decode_at(text, i);
    chars.push_back(d.code_point);
    i += d.length;
  }
  return chars;
}

std::string encode(const Chars& chars) {
  std::string out;
  for (char32_t c : chars) platform::text::append_utf8(out, c);
  return out;
}

// A joiner anywhere counts, even at the end, but a lone one is not a sequence.
bool holds_zwj_sequence(const Chars& chars) {
  return chars.size() >= 2 && std::ranges::find(chars, zwj) != chars.end();
}

// Holds for a grapheme whose first character has nothing before it to modify, or whose last is a
// joiner with nothing to join.
bool is_orphaned(const Chars& chars) {
  return !chars.empty() && (is_component(chars.front()) || (chars.size() >= 2 && chars.back() == zwj));
}

// Starts at the second character; a skin tone in first place is found by is_orphaned instead. Only
// the character directly before counts, so a tone that follows another tone is misplaced.
bool has_misplaced_skin_tone(const Chars& chars) {
  for (std::size_t i = 1; i < chars.size(); ++i)
    if (is_skin_tone(chars[i]) && !is_modifier_base(chars[i - 1])) return true;
  return false;
}

// Characters that must carry U+FE0F to be drawn as emoji: the text-style modifier bases, and in a
// ZWJ sequence every one-cell character.
bool is_selector_candidate(char32_t c, bool in_zwj_sequence) {
  return is_text_style_base(c) || (in_zwj_sequence && is_one_cell(c));
}

// U+261D alone misses its selector, while U+261D U+FE0F does not. The selector must come directly
// after the character it belongs to.
bool misses_presentation_selector(const Chars& chars) {
  const bool zwj_sequence = holds_zwj_sequence(chars);
  for (std::size_t i = 0; i < chars.size(); ++i)
    if (is_selector_candidate(chars[i], zwj_sequence) && (i + 1 == chars.size() || chars[i + 1] != vs16)) return true;
  return false;
}

// Compares the width of the whole grapheme with the sum over its characters. Where two joined
// emoji of two cells each measure 2 as a whole but 4 one by one, a terminal that doesn't join them
// would shift the rest of the line.
bool has_width_mismatch(std::string_view grapheme, const Chars& chars) {
  std::size_t sum = 0;
  for (char32_t c : chars) sum += char_width(c);
  return platform::text::display_width(grapheme) != sum;
}

// `chars` with exactly one U+FE0F after every selector candidate (a U+FE0E there is dropped).
std::string with_presentation_selectors(const Chars& chars) {
  const bool zwj_sequence = holds_zwj_sequence(chars);
  Chars out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    out.push_back(chars[i]);
    if (!is_selector_candidate(chars[i], zwj_sequence)) continue;
    // Skips the selectors already there, one U+FE0E and then any number of U+FE0F, and writes a
    // single one for them. U+261D U+FE0E U+FE0F U+FE0F becomes U+261D U+FE0F: j ends at 4, and i
    // is set to 3 because the loop adds one.
    std::size_t j = i + 1;
    if (j < chars.size() && chars[j] == vs15) ++j;
    while (j < chars.size() && chars[j] == vs16) ++j;
    out.push_back(vs16);
    i = j - 1;
  }
  return encode(out);
}

// The last resort: the grapheme's characters without components (through the substitute table in
// the compatible mode), each piece of inconsistent width cut to its first character.
std::string fallback_substitute(const Chars& chars, std::uint8_t mode) {
  Chars kept;
  for (char32_t c : chars)
    if (!is_component(c)) kept.push_back(mode == emoji_mode_compatible ? compatible_substitute(c) : c);
  // A grapheme made of components alone would leave nothing, so the replacement character stands
  // in for it.
  if (kept.empty()) kept.push_back(platform::text::replacement_character);
  const std::string text = encode(kept);

  Chars cut;
  // Without its joiners the text can fall apart into several graphemes, so it is segmented again
  // and each part is checked on its own.
  for (std::string_view g : platform::text::Graphemes(text)) {
    const Chars g_chars = decode(g);
    if (has_width_mismatch(g, g_chars))
      cut.push_back(g_chars.front());
    else
      cut.insert(cut.end(), g_chars.begin(), g_chars.end());
  }
  // The compatible mode gets no selectors: U+FE0F was removed above with the other components.
  if (mode == emoji_mode_compatible) return encode(cut);
  return with_presentation_selectors(cut);
}

bool starts_with_regional_indicator(std::string_view text) {
  return !text.empty() && is_regional_indicator(platform::text::decode_at(text, 0).code_point);
}

bool is_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// Takes exactly two regional indicators, no more and no fewer. U+1F1E9 U+1F1EA lie 3 and 4 after
// U+1F1E6 and give "DE".
std::optional<std::string> flag_letters(std::string_view grapheme) {
  const Chars chars = decode(grapheme);
  if (chars.size() != 2 || !is_regional_indicator(chars[0]) || !is_regional_indicator(chars[1])) return std::nullopt;
  std::string letters;
  for (char32_t c : chars) letters.push_back(static_cast<char>('A' + (c - 0x1F1E6)));
  return letters;
}

bool emoji_needs_substitute(std::string_view grapheme, std::uint8_t mode) {
  // Most cells of a frame hold one character. Alone, a character that is no control is drawn as
  // it is in every mode unless it is a regional indicator, an emoji component or a text-style
  // base (its width always matches its own width, and it can neither misplace a skin tone nor
  // miss a selector in a sequence).
  if (grapheme.size() == 1) {
    const auto byte = static_cast<unsigned char>(grapheme[0]);
    if (byte >= 0x20 && byte < 0x7F) return false;
  } else if (!grapheme.empty() && grapheme.size() <= 4) {
    const platform::text::Decoded d = platform::text::decode_at(grapheme, 0);
    // The short answer holds only if one valid character fills the whole grapheme; malformed bytes
    // and controls go on to the full checks.
    if (d.valid && d.length == grapheme.size() && !is_control(d.code_point)) {
      const char32_t c = d.code_point;
      return is_regional_indicator(c) || is_component(c) || is_text_style_base(c);
    }
  }
  const Chars chars = decode(grapheme);
  // A lone regional indicator and an orphaned grapheme need a substitute whatever the mode; the
  // modes differ only in the checks after these.
  if (chars.size() == 1 && is_regional_indicator(chars[0])) return true;
  if (is_orphaned(chars)) return true;
  switch (mode) {
    case emoji_mode_compatible:
      // The strictest mode: every joined sequence and every flag is replaced, even if its width is
      // consistent.
      return has_misplaced_skin_tone(chars) || has_width_mismatch(grapheme, chars) || holds_zwj_sequence(chars) ||
             flag_letters(grapheme).has_value() || std::ranges::any_of(chars, is_text_style_base);
    // Misplaced skin tones are let through here, and emoji_substitute likewise keeps them in this
    // mode.
    case emoji_mode_full_plain: return misses_presentation_selector(chars);
    default: return has_misplaced_skin_tone(chars) || misses_presentation_selector(chars);
  }
}

std::string emoji_substitute(std::string_view grapheme, std::uint8_t mode) {
  const Chars chars = decode(grapheme);
  if (chars.size() == 1 && is_regional_indicator(chars[0]))
    return std::string(1, static_cast<char>('A' + (chars[0] - 0x1F1E6)));
  if (mode == emoji_mode_compatible) {
    // Flags are spelled out before the fallback, which would otherwise work on the regional
    // indicators themselves.
    if (auto letters = flag_letters(grapheme)) return *letters;
    return fallback_substitute(chars, mode);
  }

  // The other modes repair as little as they can: misplaced skin tones, leading components and
  // trailing joiners go, and the rest keeps its joined form.
  Chars tidy;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    // Judged against the original list, not the tidied one: of two skin tones after a modifier
    // base, the first stays and the second is dropped.
    const bool misplaced = i > 0 && is_skin_tone(chars[i]) && !is_modifier_base(chars[i - 1]);
    if (mode != emoji_mode_full_plain && misplaced) continue;
    tidy.push_back(chars[i]);
  }
  const auto first = std::ranges::find_if_not(tidy, is_component);
  // If every character is a component this empties the list. The fallback below then starts again
  // from `chars`, so a lone U+200D ends up as the replacement character.
  tidy.erase(tidy.begin(), first);
  while (!tidy.empty() && tidy.back() == zwj) tidy.pop_back();
  if (!tidy.empty() && !is_orphaned(tidy)) return with_presentation_selectors(tidy);
  return fallback_substitute(chars, mode);
}

CowText emoji_safe_text(std::string_view text, std::uint8_t mode) {
  if (is_ascii(text)) return CowText::borrowed(text);
  const bool separate_flags = mode != emoji_mode_full_plain;

  // The first pass only looks for something to change and stops at the first find, so unchanged
  // text needs no new string. It may compare the original graphemes, because up to that point each
  // would be written as it is.
  bool change = false;
  bool previous_ri = false;
  for (std::string_view g : platform::text::Graphemes(text)) {
    const bool ri = starts_with_regional_indicator(g);
    if (emoji_needs_substitute(g, mode) || (separate_flags && ri && previous_ri)) {
      change = true;
      break;
    }
    previous_ri = ri;
  }
  if (!change) return CowText::borrowed(text);

  std::string out;
  out.reserve(text.size() + 8);
  // Follows what was written, not what was read: in the compatible mode a flag becomes letters,
  // and the next one needs no space.
  bool last_written_ri = false;
  for (std::string_view g : platform::text::Graphemes(text)) {
    // Declared outside the condition because `written` may be a view into it until the append.
    std::string substitute;
    std::string_view written = g;
    if (emoji_needs_substitute(g, mode)) {
      substitute = emoji_substitute(g, mode);
      written = substitute;
    }
    const bool ri = starts_with_regional_indicator(written);
    // Two flags come out as flag, space, flag. The space doesn't reset last_written_ri before the
    // flag sets it again, so a third flag gets a space as well.
    if (separate_flags && ri && last_written_ri) out.push_back(' ');
    out.append(written);
    last_written_ri = ri;
  }
  return CowText::owned(std::move(out));
}

}  // namespace ovla::app::ui
