#include "platform/text/fold.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include "platform/text/utf8.hpp"

namespace platform::text {

namespace {

// Letters whose diacritic (a stroke or bar through the letter) is part of the glyph, so they have
// no canonical decomposition. Sorted by code point.
constexpr std::array<std::pair<char32_t, char32_t>, 24> stroke_letters{{
    {U'\u00D8', U'O'}, {U'\u00F8', U'o'}, {U'\u0110', U'D'}, {U'\u0111', U'd'}, {U'\u0126', U'H'}, {U'\u0127', U'h'},
    {U'\u0141', U'L'}, {U'\u0142', U'l'}, {U'\u0166', U'T'}, {U'\u0167', U't'}, {U'\u0180', U'b'}, {U'\u0197', U'I'},
    {U'\u01B5', U'Z'}, {U'\u01B6', U'z'}, {U'\u01E4', U'G'}, {U'\u01E5', U'g'}, {U'\u01FE', U'O'}, {U'\u01FF', U'o'},
    {U'\u0243', U'B'}, {U'\u0246', U'E'}, {U'\u0247', U'e'}, {U'\u024C', U'R'}, {U'\u024D', U'r'}, {U'\u0268', U'i'},
}};

const UNormalizer2* nfd() {
  static const UNormalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFDInstance(&status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

}  // namespace

char32_t accent_fold(char32_t c) {
  if (c < 0xC0) return c;
  const auto stroke = std::lower_bound(stroke_letters.begin(), stroke_letters.end(), c,
                                       [](const auto& entry, char32_t key) { return entry.first < key; });
  if (stroke != stroke_letters.end() && stroke->first == c) {
    // Ǿ and ǿ decompose to Ø/ø and an acute accent; the table holds their final base.
    return stroke->second;
  }
  if (!u_isalpha(static_cast<UChar32>(c)) || !nfd()) return c;

  UChar buffer[16];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = unorm2_getDecomposition(nfd(), static_cast<UChar32>(c), buffer, 16, &status);
  if (U_FAILURE(status) || length <= 0) return c;

  UChar32 base;
  int32_t i = 0;
  U16_NEXT(buffer, i, length, base);
  // Only a base followed by combining marks is "a letter with diacritics"; Hangul syllables and
  // other decompositions into several letters stay as they are.
  while (i < length) {
    UChar32 mark;
    U16_NEXT(buffer, i, length, mark);
    if (u_charType(mark) != U_NON_SPACING_MARK) return c;
  }
  return accent_fold(static_cast<char32_t>(base));
}

bool accent_folds(char32_t c) { return accent_fold(c) != c; }

std::string accent_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    const Decoded d = decode_at(text, i);
    append_utf8(out, accent_fold(d.code_point));
    i += d.length;
  }
  return out;
}

}  // namespace platform::text
