#include "platform/fuzzy/matcher.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/fuzzy/chars.hpp"
#include "platform/text/segments.hpp"
#include "platform/text/utf8.hpp"

namespace platform::fuzzy {
namespace {

using detail::CharClass;

// Score of one matched character, and the bonuses and penalties around it.
constexpr std::int32_t score_match = 16;
constexpr std::int32_t gap_start = 3;
constexpr std::int32_t gap_extension = 1;
constexpr std::uint8_t bonus_after_white = 10;
constexpr std::uint8_t bonus_after_delimiter = 9;
constexpr std::uint8_t bonus_after_punctuation = 8;
constexpr std::uint8_t bonus_camel = 7;
constexpr std::uint8_t bonus_non_word = 8;
// A consecutive match is worth at least this; it outweighs starting a gap elsewhere.
constexpr std::uint8_t bonus_consecutive = gap_start + gap_extension;
// The first character of an atom weighs its position more than the others do.
constexpr std::int32_t first_char_multiplier = 2;

constexpr std::int32_t impossible = std::numeric_limits<std::int32_t>::min() / 2;

// Stands for a byte beyond ASCII, which a label seen as bytes never holds: no atom character equals it.
constexpr char32_t opaque = 0x110000;

constexpr bool is_word(CharClass c) {
  return c == CharClass::Lower || c == CharClass::Upper || c == CharClass::Letter || c == CharClass::Number;
}

constexpr std::uint8_t bonus_for(CharClass previous, CharClass current) {
  if (is_word(current)) {
    switch (previous) {
      case CharClass::White: return bonus_after_white;
      case CharClass::Delimiter: return bonus_after_delimiter;
      case CharClass::NonWord: return bonus_after_punctuation;
      default: break;
    }
    if (previous == CharClass::Lower && current == CharClass::Upper) return bonus_camel;
    if (previous != CharClass::Number && current == CharClass::Number) return bonus_camel;
    return 0;
  }
  return current == CharClass::White ? bonus_after_white : bonus_non_word;
}

// bonus_for of every pair of classes, at 8 × previous class + current class.
constexpr std::size_t class_count = 7;
constexpr std::array<std::uint8_t, 8 * class_count> bonus_table = [] {
  std::array<std::uint8_t, 8 * class_count> table{};
  for (std::size_t p = 0; p < class_count; ++p) {
    for (std::size_t c = 0; c < class_count; ++c) {
      table[8 * p + c] = bonus_for(static_cast<CharClass>(p), static_cast<CharClass>(c));
    }
  }
  return table;
}();

// Each byte of a label seen as bytes as an atom compares it, exactly or ignoring case.
constexpr std::array<char32_t, 256> byte_table(bool ignore_case) {
  std::array<char32_t, 256> table{};
  for (char32_t b = 0; b < 256; ++b) table[b] = b >= 0x80 ? opaque : ignore_case ? detail::ascii_lower(b) : b;
  return table;
}
constexpr std::array<char32_t, 256> bytes_exact = byte_table(false);
constexpr std::array<char32_t, 256> bytes_ignoring_case = byte_table(true);

// True when the text is ASCII without a CR: then each byte is a grapheme cluster of its own (CR is
// the one ASCII character that forms a cluster with the next, an LF).
bool bytes_are_clusters(std::string_view text) {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t high_bits = 0x8080808080808080u;
  // A byte beyond ASCII has its high bit set; a CR is 0 in `word ^ CRs`, where taking 1 from each
  // byte turns a 0 into 0xff (and other ASCII bytes stay below 0x80, borrowing nothing).
  const auto plain = [](std::uint64_t word) { return ((word | ((word ^ ones * '\r') - ones)) & high_bits) == 0; };
  const std::size_t n = text.size();
  if (n < 8) {
    for (const char c : text) {
      if (static_cast<unsigned char>(c) >= 0x80 || c == '\r') return false;
    }
    return true;
  }
  std::uint64_t word;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if (!plain(word)) return false;
  }
  // The last 8 bytes, which may overlap the last word read.
  std::memcpy(&word, text.data() + n - 8, 8);
  return plain(word);
}

// The first n (at most 64) bytes of a short label's compared form, loaded once for all the atom's
// characters. `bytes` holds 64, all read whatever n is (no branch on the label's length); the
// places beyond n are masked off.
class ShortBytes {
 public:
  ShortBytes(const unsigned char* bytes, std::size_t n)
      : valid_(n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1) {
#if defined(__SSE2__)
    for (std::size_t b = 0; b < 4; ++b) blocks_[b] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * b));
#else
    bytes_ = bytes;
#endif
  }

  // Bit j is set when byte j equals c.
  std::uint64_t places(unsigned char c) const {
    std::uint64_t found = 0;
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
    for (std::size_t b = 0; b < 4; ++b) {
      const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(blocks_[b], needle)));
      found |= std::uint64_t{bits} << (16 * b);
    }
#else
    for (std::size_t j = 0; j < 64; ++j) found |= std::uint64_t{bytes_[j] == c} << j;
#endif
    return found & valid_;
  }

 private:
#if defined(__SSE2__)
  __m128i blocks_[4];
#else
  const unsigned char* bytes_;
#endif
  std::uint64_t valid_;
};

// A label seen as bytes (ASCII without a CR: each byte a cluster), compared in place.
struct ByteView {
  std::string_view text;
  const std::array<char32_t, 256>* table;
  const std::uint8_t* bonuses;
  const unsigned char* folded;  // the label's bytes lower-cased, 0x80 beyond ASCII, padded to blocks of 16
  std::size_t size() const { return text.size(); }
  char32_t at(std::size_t i) const { return (*table)[static_cast<unsigned char>(text[i])]; }
  std::uint8_t bonus(std::size_t j) const { return bonuses[j]; }
  // For a label of at most 64 bytes: bit j of occurrences[i] is set when at(j) == p[i].
  void occurrences(const std::u32string& p, std::uint64_t* occurrences) const {
    const std::size_t n = text.size();
    // The bytes as compared: lower-cased when ignoring case. Bytes beyond ASCII never equal an
    // atom character below U+0080; no other can equal a byte.
    const unsigned char* bytes = folded;
    alignas(16) unsigned char exact[64];
    if (table != &bytes_ignoring_case) {
      std::memcpy(exact, text.data(), n);
      std::memset(exact + n, 0, sizeof exact - n);
      bytes = exact;
    }
    const ShortBytes loaded(bytes, n);
    for (std::size_t i = 0; i < p.size(); ++i) {
      occurrences[i] = p[i] < 0x80 ? loaded.places(static_cast<unsigned char>(p[i])) : 0;
    }
  }
};

// A label seen as grapheme clusters: each by its first character as the atom compares it.
struct CharView {
  std::span<const char32_t> chars;  // as the atom compares them; empty when `narrow` serves alone
  std::size_t n = 0;
  const std::uint8_t* bonuses = nullptr;
  // For a label of at most 64 characters: the characters below U+0080 as bytes and 0x80 for the
  // others, readable in whole blocks of 16.
  const unsigned char* narrow = nullptr;
  std::size_t size() const { return n; }
  char32_t at(std::size_t i) const { return chars.empty() ? narrow[i] : chars[i]; }
  std::uint8_t bonus(std::size_t j) const { return bonuses[j]; }
  // For a label of at most 64 characters: bit j of occurrences[i] is set when at(j) == p[i].
  void occurrences(const std::u32string& p, std::uint64_t* occurrences) const {
    const ShortBytes loaded(narrow, n);
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (p[i] < 0x80) {
        occurrences[i] = loaded.places(static_cast<unsigned char>(p[i]));
        continue;
      }
      std::uint64_t found = 0;  // `chars` is there whenever the atom has such characters
      for (std::size_t j = 0; j < n; ++j) found |= std::uint64_t{chars[j] == p[i]} << j;
      occurrences[i] = found;
    }
  }
};

#if defined(__SSE2__)
// The folded form and the bonuses of an ASCII text, 16 bytes at a time, as the general loop makes
// them: the classes come from comparisons, and each byte's bonus from its class and the one before.
// `folded` has room for whole blocks of 16.
void prepare_ascii(const char* text, std::size_t n, std::uint8_t* folded, std::uint8_t* bonuses) {
  const auto byte = [](int c) { return _mm_set1_epi8(static_cast<char>(c)); };
  // Bytes from lo to hi; every byte is below 0x80, so the signed comparisons serve.
  const auto within = [&](__m128i v, int lo, int hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(v, byte(lo - 1)), _mm_cmplt_epi8(v, byte(hi + 1)));
  };
  struct Classes {
    __m128i lower, upper, number, white, delimiter;
  };
  const auto classes_of = [&](__m128i v) {
    Classes c;
    c.lower = within(v, 'a', 'z');
    c.upper = within(v, 'A', 'Z');
    c.number = within(v, '0', '9');
    c.white = _mm_or_si128(_mm_cmpeq_epi8(v, byte(' ')), within(v, '\t', '\r'));
    c.delimiter = _mm_setzero_si128();
    for (const char d : detail::delimiters) c.delimiter = _mm_or_si128(c.delimiter, _mm_cmpeq_epi8(v, byte(d)));
    return c;
  };
  __m128i carry = _mm_cvtsi32_si128(' ');  // the byte before the block, at byte 0: white space first
  for (std::size_t at = 0; at < n; at += 16) {
    const std::size_t length = std::min<std::size_t>(16, n - at);
    __m128i v;
    if (length == 16) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    } else {
      alignas(16) unsigned char block[16] = {};
      std::memcpy(block, text + at, length);
      v = _mm_load_si128(reinterpret_cast<const __m128i*>(block));
    }
    const __m128i before = _mm_or_si128(_mm_slli_si128(v, 1), carry);
    carry = _mm_srli_si128(v, 15);
    const Classes c = classes_of(v);
    const Classes p = classes_of(before);
    const __m128i p_word = _mm_or_si128(_mm_or_si128(p.lower, p.upper), p.number);
    const __m128i p_non_word = _mm_andnot_si128(_mm_or_si128(_mm_or_si128(p_word, p.white), p.delimiter), byte(0xff));
    // A word character after white space, a delimiter or other punctuation; at a camelCase or
    // digit step (letters are only ever lower or upper case here).
    __m128i word_bonus = _mm_and_si128(p.white, byte(bonus_after_white));
    word_bonus = _mm_or_si128(word_bonus, _mm_and_si128(p.delimiter, byte(bonus_after_delimiter)));
    word_bonus = _mm_or_si128(word_bonus, _mm_and_si128(p_non_word, byte(bonus_after_punctuation)));
    const __m128i camel =
        _mm_or_si128(_mm_and_si128(p.lower, c.upper), _mm_and_si128(_mm_or_si128(p.lower, p.upper), c.number));
    word_bonus = _mm_or_si128(word_bonus, _mm_and_si128(camel, byte(bonus_camel)));
    const __m128i word = _mm_or_si128(_mm_or_si128(c.lower, c.upper), c.number);
    const __m128i other_bonus =
        _mm_or_si128(_mm_and_si128(c.white, byte(bonus_after_white)), _mm_andnot_si128(c.white, byte(bonus_non_word)));
    const __m128i bonus = _mm_or_si128(_mm_and_si128(word, word_bonus), _mm_andnot_si128(word, other_bonus));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(folded + at), _mm_or_si128(v, _mm_and_si128(c.upper, byte(0x20))));
    if (length == 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(bonuses + at), bonus);
    } else {
      alignas(16) unsigned char out[16];
      _mm_store_si128(reinterpret_cast<__m128i*>(out), bonus);
      std::memcpy(bonuses + at, out, length);
    }
  }
}
#endif

std::int32_t clamp_score(std::int32_t score) {
  return std::clamp<std::int32_t>(score, 0, std::numeric_limits<std::uint16_t>::max());
}

// The score of an alignment given by its ascending positions, as the optimal alignment counts it.
template <class View>
std::int32_t positions_score(const View& view, std::span<const std::uint32_t> positions) {
  std::int32_t score = 0;
  std::uint8_t run = 0;
  for (std::size_t k = 0; k < positions.size(); ++k) {
    const std::uint8_t bonus = view.bonus(positions[k]);
    if (k == 0) {
      score += score_match + bonus * first_char_multiplier;
      run = bonus;
    } else if (positions[k] == positions[k - 1] + 1) {
      run = std::max({run, bonus, bonus_consecutive});
      score += score_match + run;
    } else {
      const std::int32_t gap = static_cast<std::int32_t>(positions[k] - positions[k - 1] - 1);
      score += score_match + bonus - gap_start - (gap - 1) * gap_extension;
      run = bonus;
    }
  }
  return score;
}

constexpr std::size_t not_below_combining = std::numeric_limits<std::size_t>::max();

// Below U+0300 every character is a cluster of its own (no combining marks, no prepending or
// joining characters there) but for CR LF, so the caller hands no label with a CR here: only labels
// with later characters need segmenting. Writes such a label's characters to `out`, which has room
// for one per byte, and returns their count; not_below_combining for a label with a later character.
std::size_t decode_below_combining(std::string_view label, char32_t* out) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < label.size();) {
    // ASCII and well-formed two-byte characters (most accented letters) decoded in place.
    const auto b = static_cast<unsigned char>(label[i]);
    if (b < 0x80) {
      out[count++] = b;
      ++i;
      continue;
    }
    if (b >= 0xc2 && b <= 0xdf && i + 1 < label.size() && (static_cast<unsigned char>(label[i + 1]) & 0xc0) == 0x80) {
      const char32_t c = (char32_t{b} & 0x1f) << 6 | (static_cast<unsigned char>(label[i + 1]) & 0x3f);
      if (c >= 0x300) return not_below_combining;
      out[count++] = c;
      i += 2;
      continue;
    }
    const text::Decoded d = text::decode_at(label, i);
    if (d.code_point >= 0x300) return not_below_combining;
    out[count++] = d.code_point;
    i += d.length;
  }
  return count;
}

}  // namespace

void Label::assign(std::string_view label) { prepare(label, true); }

std::uint8_t* Label::make_room(std::size_t bytes) {
  on_heap_ = bytes > inline_.size();
  if (!on_heap_) return inline_.data();
  heap_.resize(bytes);
  return heap_.data();
}

void Label::prepare(std::string_view label, bool gather_bytes) {
  text_.assign(label);
  chars_.clear();
  bytes_ = bytes_are_clusters(label);
  if (!bytes_) {
    // A label of characters below U+0300 is decoded in place; one with later characters, or with a
    // CR (CR LF is one cluster), is segmented.
    chars_.resize(label.size());  // room for the most characters the label can hold
    const std::size_t count = std::memchr(label.data(), '\r', label.size()) != nullptr
                                  ? not_below_combining
                                  : decode_below_combining(label, chars_.data());
    if (count != not_below_combining) {
      chars_.resize(count);
    } else {
      chars_.clear();
      for (std::string_view grapheme : text::Graphemes(label)) {
        chars_.push_back(text::decode_at(grapheme, 0).code_point);
      }
    }
  }

  size_ = bytes_ ? text_.size() : chars_.size();
  const std::size_t n = size_;
  folded_size_ = (n + 15) / 16 * 16;
  std::uint8_t* folded = make_room(folded_size_ + n);
  std::uint8_t* bonuses = folded + folded_size_;
  std::fill(folded + n, folded + folded_size_, 0);
  // The folded form's bytes as a 64-bit set (each byte b as bit b mod 64), gathered in a register.
  std::uint64_t present = 0;
  auto note = [&](std::size_t j, unsigned char f, CharClass previous, CharClass current) {
    folded[j] = f;
    bonuses[j] = bonus_table[8 * static_cast<std::size_t>(previous) + static_cast<std::size_t>(current)];
    present |= std::uint64_t{1} << (f & 63);
  };
  // Byte stores may alias anything: the loops read through local pointers, not the members.
  CharClass previous = CharClass::White;
#if defined(__SSE2__)
  if (bytes_) {
    prepare_ascii(text_.data(), n, folded, bonuses);
    if (gather_bytes) {
      for (std::size_t j = 0; j < n; ++j) present |= std::uint64_t{1} << (folded[j] & 63);
    }
    present_ = gather_bytes ? present : ~std::uint64_t{0};
    return;
  }
#endif
  if (bytes_) {
    const char* text = text_.data();
    for (std::size_t j = 0; j < n; ++j) {
      const auto b = static_cast<unsigned char>(text[j]);
      const CharClass current = detail::ascii_classes[b];
      note(j, static_cast<unsigned char>(detail::ascii_lower(b)), previous, current);
      previous = current;
    }
  } else {
    // The usual query is typed in lower case: its form ignores case and folds accents.
    const unsigned char* narrow = detail::narrow_table(true, true);
    const CharClass* classes = detail::char_class_table();
    const char32_t* chars = chars_.data();
    for (std::size_t j = 0; j < n; ++j) {
      const char32_t c = chars[j];
      if (c < detail::normalise_table_end) {
        note(j, narrow[c], previous, classes[c]);
        previous = classes[c];
      } else {
        const char32_t normal = detail::normalise(c, true, true);
        const CharClass current = detail::char_class(c);
        note(j, normal < 0x80 ? static_cast<unsigned char>(normal) : 0x80, previous, current);
        previous = current;
      }
    }
  }
  present_ = gather_bytes ? present : ~std::uint64_t{0};
}

std::int64_t Matcher::match_score(const Pattern& pattern, std::string_view label,
                                  std::vector<std::uint32_t>* positions) {
  scratch_.prepare(label, false);  // matched once: not worth gathering its bytes
  return match_score(pattern, scratch_, positions);
}

Matcher::AtomScore Matcher::atom_score(const Atom& atom, const Label& label, std::vector<std::uint32_t>* positions,
                                       bool scored) {
  const std::size_t n = label.size();
  if (atom.ignore_case && (label.bytes_ || atom.fold_accents)) {
    // The usual keystroke: an atom of ASCII characters against a short label, compared in the
    // folded form alone, whatever the label holds (its other characters are 0x80 there, which
    // no such atom character equals).
    if (n <= 64 && std::all_of(atom.text.begin(), atom.text.end(), [](char32_t c) { return c < 0x80; })) {
      const CharView view{{}, n, label.bonuses(), label.folded()};
      return atom.kind == AtomKind::Fuzzy ? fuzzy_short(view, atom, positions)
                                          : contiguous_short(view, atom, positions, scored);
    }
  }
  return atom_score_as_compared(atom, label, positions, scored);
}

std::int64_t Matcher::match_score(const Pattern& pattern, const Label& label, std::vector<std::uint32_t>* positions) {
  // Most labels fail an atom on their size or on a character they lack: those leave first.
  for (const Atom& atom : pattern.atoms) {
    if (!atom.negated && label.refuses(atom)) return no_match;
  }
  normalised_for_ = -1;
  narrow_for_ = -1;
  const std::size_t first_position = positions ? positions->size() : 0;
  std::int64_t total = 0;
  std::size_t positive_atoms = 0;
  for (const Atom& atom : pattern.atoms) {
    // A negated atom only has to be found: its score counts for nothing.
    const AtomScore score = atom.negated ? (label.refuses(atom) ? no_match : atom_score(atom, label, nullptr, false))
                                         : atom_score(atom, label, positions, true);
    if ((score != no_match) == atom.negated) {
      if (positions) positions->resize(first_position);
      return no_match;
    }
    if (score != no_match) {
      total += score;
      ++positive_atoms;
    }
  }
  // One atom's positions are ascending and distinct already.
  if (positions && positive_atoms > 1) {
    const auto begin = positions->begin() + static_cast<std::ptrdiff_t>(first_position);
    std::sort(begin, positions->end());
    positions->erase(std::unique(begin, positions->end()), positions->end());
  }
  return total;
}

Matcher::AtomScore Matcher::match_atom_score(const Atom& atom, std::string_view label,
                                             std::vector<std::uint32_t>* positions) {
  scratch_.prepare(label, false);
  return match_atom_score(atom, scratch_, positions);
}

Matcher::AtomScore Matcher::match_atom_score(const Atom& atom, const Label& label,
                                             std::vector<std::uint32_t>* positions) {
  normalised_for_ = -1;
  narrow_for_ = -1;
  return label.refuses(atom) ? no_match : atom_score(atom, label, positions, true);
}

Matcher::AtomScore Matcher::atom_score_as_compared(const Atom& atom, const Label& label,
                                                   std::vector<std::uint32_t>* positions, bool scored) {
  const std::size_t n = label.size();
  if (label.bytes_) {
    const ByteView view{label.text_, atom.ignore_case ? &bytes_ignoring_case : &bytes_exact, label.bonuses(),
                        label.folded()};
    return atom.kind == AtomKind::Fuzzy ? fuzzy(view, atom, positions) : contiguous(view, atom, positions, scored);
  }
  // The label as this atom compares it, kept while the next atom compares the same way.
  const int flags = (atom.ignore_case ? 1 : 0) | (atom.fold_accents ? 2 : 0);
  const bool short_label = n <= narrow_.size();
  const std::vector<char32_t>& chars = label.chars_;
  if (short_label && std::all_of(atom.text.begin(), atom.text.end(), [](char32_t c) { return c < 0x80; })) {
    // An atom of ASCII characters compares the label's characters as bytes.
    CharView view{{}, n, label.bonuses(), label.folded()};
    if (flags != 3) {
      if (narrow_for_ != flags) {
        const unsigned char* table = detail::narrow_table(atom.ignore_case, atom.fold_accents);
        for (std::size_t i = 0; i < n; ++i) {
          const char32_t c = chars[i];
          if (c < detail::normalise_table_end) {
            narrow_[i] = table[c];
          } else {
            const char32_t normal = detail::normalise(c, atom.ignore_case, atom.fold_accents);
            narrow_[i] = normal < 0x80 ? static_cast<unsigned char>(normal) : 0x80;
          }
        }
        narrow_for_ = flags;
      }
      view.narrow = narrow_.data();
    }
    return atom.kind == AtomKind::Fuzzy ? fuzzy_short(view, atom, positions)
                                        : contiguous(view, atom, positions, scored);
  }
  if (normalised_for_ != flags) {
    normalised_.resize(n);
    // Most labels' characters are in the table (ASCII included): one look-up each, without a
    // call. Without a table every character is compared as it is.
    if (const char32_t* table = detail::normalise_table(atom.ignore_case, atom.fold_accents)) {
      for (std::size_t i = 0; i < n; ++i) {
        const char32_t c = chars[i];
        normalised_[i] =
            c < detail::normalise_table_end ? table[c] : detail::normalise(c, atom.ignore_case, atom.fold_accents);
      }
    } else {
      std::copy(chars.begin(), chars.end(), normalised_.begin());
    }
    if (short_label) {
      for (std::size_t i = 0; i < n; ++i) {
        narrow_[i] = normalised_[i] < 0x80 ? static_cast<unsigned char>(normalised_[i]) : 0x80;
      }
      narrow_for_ = flags;
    }
    normalised_for_ = flags;
  }
  CharView view{normalised_, n, label.bonuses(), short_label ? narrow_.data() : nullptr};
  return atom.kind == AtomKind::Fuzzy ? fuzzy(view, atom, positions) : contiguous(view, atom, positions, scored);
}

template <class View>
Matcher::AtomScore Matcher::contiguous_short(const View& view, const Atom& atom, std::vector<std::uint32_t>* positions,
                                             bool scored) {
  // The places where the whole atom starts, as a bit mask: bit s is set when every atom[k]
  // occurs at s + k.
  const std::u32string& p = atom.text;
  const std::size_t m = p.size();
  const std::size_t n = view.size();
  std::array<std::uint64_t, 64> occurs;
  view.occurrences(p, occurs.data());
  std::uint64_t starts = ~std::uint64_t{0};
  for (std::size_t k = 0; k < m; ++k) starts &= occurs[k] >> k;
  switch (atom.kind) {
    case AtomKind::Prefix: starts &= 1; break;
    case AtomKind::Suffix: starts &= std::uint64_t{1} << (n - m); break;
    case AtomKind::Exact: starts &= m == n ? 1 : 0; break;
    default: break;
  }
  if (starts == 0) return no_match;
  if (!scored) return 0;
  // The best start, the earliest of equals, as contiguous() scores them.
  std::array<std::uint32_t, 64> run;
  std::int32_t best = no_match;  // alignments score far above it
  std::size_t best_start = 0;
  for (; starts != 0; starts &= starts - 1) {
    const auto start = static_cast<std::uint32_t>(std::countr_zero(starts));
    for (std::size_t k = 0; k < m; ++k) run[k] = start + static_cast<std::uint32_t>(k);
    const std::int32_t score = positions_score(view, std::span<const std::uint32_t>(run.data(), m));
    if (best == no_match || score > best) {
      best = score;
      best_start = start;
    }
  }
  if (positions) {
    for (std::size_t k = 0; k < m; ++k) positions->push_back(static_cast<std::uint32_t>(best_start + k));
  }
  return clamp_score(best);
}

template <class View>
Matcher::AtomScore Matcher::contiguous(const View& view, const Atom& atom, std::vector<std::uint32_t>* positions,
                                       bool scored) {
  const std::u32string& p = atom.text;
  const std::size_t m = p.size();
  const std::size_t n = view.size();
  std::size_t first_start = 0;
  std::size_t last_start = n - m;
  switch (atom.kind) {
    case AtomKind::Prefix: last_start = 0; break;
    case AtomKind::Suffix: first_start = n - m; break;
    case AtomKind::Exact:
      if (m != n) return no_match;
      break;
    default: break;
  }
  std::int32_t best = no_match;  // alignments score far above it
  std::size_t best_start = 0;
  for (std::size_t start = first_start; start <= last_start; ++start) {
    std::size_t k = 0;
    while (k < m && view.at(start + k) == p[k]) ++k;
    if (k < m) continue;
    if (!scored) return 0;
    found_.clear();
    for (k = 0; k < m; ++k) found_.push_back(static_cast<std::uint32_t>(start + k));
    const std::int32_t score = positions_score(view, std::span<const std::uint32_t>(found_));
    if (best == no_match || score > best) {
      best = score;
      best_start = start;
    }
  }
  if (best == no_match) return no_match;
  if (positions) {
    for (std::size_t k = 0; k < m; ++k) positions->push_back(static_cast<std::uint32_t>(best_start + k));
  }
  return clamp_score(best);
}

template <class View>
Matcher::AtomScore Matcher::fuzzy(const View& view, const Atom& atom, std::vector<std::uint32_t>* positions) {
  const std::u32string& p = atom.text;
  const std::size_t m = p.size();
  const std::size_t n = view.size();

  if (n <= 64) return fuzzy_short(view, atom, positions);

  // Greedy pass: the earliest place each character can go. It decides whether the atom
  // matches at all; no alignment puts atom[i] before found_[i].
  found_.resize(m);
  std::size_t k = 0;
  for (std::size_t j = 0; j < n; ++j) {
    if (view.at(j) == p[k]) {
      found_[k] = static_cast<std::uint32_t>(j);
      if (++k == m) break;
    }
  }
  if (k < m) return no_match;
  const std::size_t first = found_.front();
  // The last place the final character occurs bounds the span from the right.
  std::size_t last = n - 1;
  while (view.at(last) != p[m - 1]) --last;
  const std::size_t width = last - first + 1;

  if (m * width > max_alignment_cells) {
    // Too large to align optimally: tighten the greedy alignment from its end backwards, so
    // that it is as compact as its end allows.
    k = m;
    for (std::size_t j = found_.back() + 1; j-- > first && k > 0;) {
      if (view.at(j) == p[k - 1]) found_[--k] = static_cast<std::uint32_t>(j);
    }
    const std::int32_t score = positions_score(view, std::span<const std::uint32_t>(found_));
    if (positions) positions->insert(positions->end(), found_.begin(), found_.end());
    return clamp_score(score);
  }

  // The alignment is computed only at the cells where atom[i] occurs in the label: every other
  // cell is impossible. Row i holds the occurrences of atom[i] from found_[i] to the end of the
  // span, ascending; cell_ of each is its label position, from_ the index (in row i-1) of the
  // previous atom character's cell in the best alignment ending there.
  cells_.clear();
  row_begin_.resize(m + 1);
  for (std::size_t i = 0; i < m; ++i) {
    row_begin_[i] = static_cast<std::uint32_t>(cells_.size());
    for (std::size_t j = found_[i]; j <= last; ++j) {
      if (view.at(j) == p[i]) cells_.push_back(static_cast<std::uint32_t>(j));
    }
  }
  row_begin_[m] = static_cast<std::uint32_t>(cells_.size());
  return align(view, m, positions);
}

template <class View>
Matcher::AtomScore Matcher::fuzzy_short(const View& view, const Atom& atom, std::vector<std::uint32_t>* positions) {
  // The same steps as for longer labels, on a bit mask of each atom character's places.
  const std::u32string& p = atom.text;
  const std::size_t m = p.size();
  std::array<std::uint64_t, 64> rows;
  view.occurrences(p, rows.data());
  // Greedy pass forwards: no alignment puts atom[i] before the earliest place it can go.
  // One branch on the outcome rather than one per character.
  std::uint64_t allowed = ~std::uint64_t{0};
  for (std::size_t i = 0; i < m; ++i) {
    rows[i] &= allowed;
    allowed = ~(rows[i] ^ (rows[i] - 1));  // the places after its first one; none when it has none
  }
  if (rows[m - 1] == 0) return no_match;
  // And backwards: nor after the latest place that leaves room for the rest of the atom. Such
  // cells would only ever lead to alignments that cannot be completed.
  std::uint64_t before = ~std::uint64_t{0};
  for (std::size_t i = m; i-- > 0;) {
    rows[i] &= before;
    before = (std::uint64_t{1} << (63 - std::countl_zero(rows[i]))) - 1;
  }
  return align_short(rows.data(), m, view.bonuses, positions);
}

Matcher::AtomScore Matcher::align_short(const std::uint64_t* rows, std::size_t m, const std::uint8_t* bonuses,
                                        std::vector<std::uint32_t>* positions) {
  // The optimal alignment as align() computes it, with the cells of each row as a bit mask and
  // each cell's state at its label position. Every cell left in the rows is reachable: the greedy
  // places come before it.
  std::array<std::int32_t, 64> scores[2];
  std::array<std::uint8_t, 64> runs[2];
  std::int32_t* above = scores[0].data();
  std::int32_t* here = scores[1].data();
  std::uint8_t* above_run = runs[0].data();
  std::uint8_t* here_run = runs[1].data();
  std::uint8_t* const from = short_from_.data();

  for (std::uint64_t bits = rows[0]; bits != 0; bits &= bits - 1) {
    const int j = std::countr_zero(bits);
    above[j] = score_match + bonuses[j] * first_char_multiplier;
    above_run[j] = bonuses[j];
  }
  for (std::size_t i = 1; i < m; ++i) {
    const std::uint64_t above_cells = rows[i - 1];
    std::uint64_t unseen = above_cells;
    // Of the row above's cells at least two places before the current one, the one whose gapped
    // continuation scores best here (best score + position; on a tie the later cell).
    std::int32_t gapped_key = impossible;
    int gapped_from = -1;
    std::uint8_t* row_from = from + 64 * i;
    for (std::uint64_t bits = rows[i]; bits != 0; bits &= bits - 1) {
      const int j = std::countr_zero(bits);  // at least 1: atom[i - 1] comes before
      std::uint64_t ready = unseen & ((std::uint64_t{1} << (j - 1)) - 1);
      unseen &= ~ready;
      for (; ready != 0; ready &= ready - 1) {
        const int q = std::countr_zero(ready);
        const std::int32_t key = above[q] + q * gap_extension;
        if (key >= gapped_key) {
          gapped_key = key;
          gapped_from = q;
        }
      }
      const std::uint8_t bonus = bonuses[j];
      std::int32_t best = impossible;
      std::uint8_t best_run = 0;
      int best_from = 0;
      if ((above_cells >> (j - 1) & 1) != 0) {
        best_run = std::max({above_run[j - 1], bonus, bonus_consecutive});
        best = above[j - 1] + score_match + best_run;
        best_from = j - 1;
      }
      if (gapped_from >= 0) {
        // The key holds the cell's position: the gap's cost from there is what remains.
        const std::int32_t gapped = gapped_key - gap_start - (j - 2) * gap_extension + score_match + bonus;
        if (gapped > best) {
          best = gapped;
          best_run = bonus;
          best_from = gapped_from;
        }
      }
      here[j] = best;
      here_run[j] = best_run;
      row_from[j] = static_cast<std::uint8_t>(best_from);
    }
    std::swap(above, here);
    std::swap(above_run, here_run);
  }

  // The best end; the earliest of equals.
  std::uint64_t ends = rows[m - 1];
  int end = std::countr_zero(ends);
  for (ends &= ends - 1; ends != 0; ends &= ends - 1) {
    const int j = std::countr_zero(ends);
    if (above[j] > above[end]) end = j;
  }
  if (positions) {
    const std::size_t at = positions->size();
    positions->resize(at + m);
    int c = end;
    for (std::size_t i = m; i-- > 0;) {
      (*positions)[at + i] = static_cast<std::uint32_t>(c);
      if (i > 0) c = from[64 * i + c];
    }
  }
  return clamp_score(above[end]);
}

template <class View>
Matcher::AtomScore Matcher::align(const View& view, std::size_t m, std::vector<std::uint32_t>* positions) {
  const std::size_t cells = cells_.size();
  score_.resize(cells);
  run_.resize(cells);
  from_.resize(cells);

  for (std::size_t c = row_begin_[0]; c < row_begin_[1]; ++c) {
    const std::uint8_t bonus = view.bonus(cells_[c]);
    score_[c] = score_match + bonus * first_char_multiplier;
    run_[c] = bonus;
  }
  for (std::size_t i = 1; i < m; ++i) {
    const std::size_t above_end = row_begin_[i];
    std::size_t above = row_begin_[i - 1];  // next cell of the row above not yet seen
    // Of the row above's cells at least two places before the current one, the one whose
    // gapped continuation scores best here. Every gap step costs the same, so that is the
    // best score + position; on a tie the later cell wins.
    std::int32_t gapped_key = impossible;
    std::size_t gapped_from = 0;
    bool gapped_any = false;
    for (std::size_t c = row_begin_[i]; c < row_begin_[i + 1]; ++c) {
      const std::uint32_t j = cells_[c];
      while (above < above_end && cells_[above] + 2 <= j) {
        if (score_[above] > impossible) {
          const std::int32_t key = score_[above] + static_cast<std::int32_t>(cells_[above]) * gap_extension;
          if (!gapped_any || key >= gapped_key) {
            gapped_key = key;
            gapped_from = above;
            gapped_any = true;
          }
        }
        ++above;
      }
      const std::uint8_t bonus = view.bonus(j);
      score_[c] = impossible;
      if (above < above_end && cells_[above] + 1 == j && score_[above] > impossible) {
        const std::uint8_t run = std::max({run_[above], bonus, bonus_consecutive});
        score_[c] = score_[above] + score_match + run;
        run_[c] = run;
        from_[c] = static_cast<std::int32_t>(above);
      }
      if (gapped_any) {
        const std::int32_t gapped =
            score_[gapped_from] - gap_start - static_cast<std::int32_t>(j - 2 - cells_[gapped_from]) * gap_extension;
        if (gapped + score_match + bonus > score_[c]) {
          score_[c] = gapped + score_match + bonus;
          run_[c] = bonus;
          from_[c] = static_cast<std::int32_t>(gapped_from);
        }
      }
    }
  }

  // The best end; the earliest of equals. The first cell of the last row is the greedy
  // alignment's end, always reachable.
  std::size_t end = row_begin_[m - 1];
  for (std::size_t c = end + 1; c < cells; ++c) {
    if (score_[c] > score_[end]) end = c;
  }
  if (positions) {
    const std::size_t at = positions->size();
    positions->resize(at + m);
    std::size_t c = end;
    for (std::size_t i = m; i-- > 0;) {
      (*positions)[at + i] = cells_[c];
      if (i > 0) c = static_cast<std::size_t>(from_[c]);
    }
  }
  return clamp_score(score_[end]);
}

}  // namespace platform::fuzzy
