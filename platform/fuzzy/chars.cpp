/*
 * Answers what class a character has and how it looks once lower-cased or accent-folded.
 * Characters below U+0800 are computed once into tables on first use; later ones go to ICU and the
 * text library on each call. The functions returning tables give loops the same answers without a
 * call per character.
 */
#include "platform/fuzzy/chars.hpp"

#include <unicode/uchar.h>

#include "platform/text/fold.hpp"
#include "platform/text/properties.hpp"

namespace platform::fuzzy::detail {
namespace {

// The order matters: cased letters are also alphabetic, so `Letter` is left for those without
// case. `Delimiter` never comes from here.
CharClass class_from_properties(char32_t c) {
  if (text::is_white_space(c)) return CharClass::White;
  if (u_isULowercase(static_cast<UChar32>(c))) return CharClass::Lower;
  if (u_isUUppercase(static_cast<UChar32>(c))) return CharClass::Upper;
  if (text::is_numeric(c)) return CharClass::Number;
  if (text::is_alphabetic(c)) return CharClass::Letter;
  return CharClass::NonWord;
}

// Labels are mostly Latin, Greek, Cyrillic, Hebrew or Arabic: their facts are looked up once.
constexpr char32_t table_end = 0x800;

struct Tables {
  std::array<char32_t, table_end> folded;
  std::array<char32_t, table_end> lower;
  std::array<char32_t, table_end> folded_lower;
  std::array<CharClass, table_end> classes;
};

const Tables& tables() {
  static const Tables built = [] {
    Tables t;
    for (char32_t c = 0; c < table_end; ++c) {
      t.folded[c] = text::accent_fold(c);
      t.lower[c] = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
      // Folding comes before lower-casing, as in `normalise_non_ascii` beyond the table, so both
      // sides of U+0800 follow one rule.
      t.folded_lower[c] = static_cast<char32_t>(u_tolower(static_cast<UChar32>(t.folded[c])));
      // ASCII takes its own table, or the delimiters would lose their class.
      t.classes[c] = c < 0x80 ? ascii_classes[c] : class_from_properties(c);
    }
    return t;
  }();
  return built;
}

}  // namespace

CharClass char_class(char32_t c) {
  if (c < 0x80) return ascii_classes[c];
  if (c < table_end) return tables().classes[c];
  return class_from_properties(c);
}

const unsigned char* narrow_table(bool ignore_case, bool fold) {
  static const std::array<std::array<unsigned char, table_end>, 4> narrow = [] {
    std::array<std::array<unsigned char, table_end>, 4> t{};
    for (int flags = 0; flags < 4; ++flags) {
      for (char32_t c = 0; c < table_end; ++c) {
        // This reads `tables()` while `narrow` is being built, so `tables()` must never call back
        // into `narrow_table`.
        const char32_t normal = normalise(c, (flags & 1) != 0, (flags & 2) != 0);
        t[flags][c] = normal < 0x80 ? static_cast<unsigned char>(normal) : 0x80;
      }
    }
    return t;
  }();
  // The index uses the bits the loop above decoded: 1 for case, 2 for folding, so both together
  // pick table 3.
  return narrow[(ignore_case ? 1 : 0) | (fold ? 2 : 0)].data();
}

const CharClass* char_class_table() {
  // Callers bound their look-ups by the header's constant, so it must equal the table's real
  // length.
  static_assert(table_end == char_class_table_end);
  return tables().classes.data();
}

const char32_t* normalise_table(bool ignore_case, bool fold) {
  static_assert(table_end == normalise_table_end);
  const Tables& t = tables();
  if (fold) return ignore_case ? t.folded_lower.data() : t.folded.data();
  return ignore_case ? t.lower.data() : nullptr;
}

// ASCII is expected to be handled by `normalise` first, which never folds it.
char32_t normalise_non_ascii(char32_t c, bool ignore_case, bool fold) {
  if (c < table_end) {
    const Tables& t = tables();
    if (fold) return ignore_case ? t.folded_lower[c] : t.folded[c];
    return ignore_case ? t.lower[c] : c;
  }
  if (fold) c = text::accent_fold(c);
  return ignore_case ? static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))) : c;
}

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= U'A' && c <= U'Z';
  return u_isUUppercase(static_cast<UChar32>(c));
}

char32_t to_lower(char32_t c) {
  if (c < 0x80) return ascii_lower(c);
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

char32_t fold_accent(char32_t c) { return text::accent_fold(c); }

}  // namespace platform::fuzzy::detail
