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

// Stands for the non-ASCII bytes of a label seen as bytes: no atom character equals it.
constexpr char32_t opaque = 0x110000;

bool is_word(CharClass c) {
    return c == CharClass::Lower || c == CharClass::Upper || c == CharClass::Letter || c == CharClass::Number;
}

std::uint8_t bonus_for(CharClass previous, CharClass current) {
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

// Each byte of a label seen as bytes as an atom compares it, exactly or ignoring case.
constexpr std::array<char32_t, 256> byte_table(bool ignore_case) {
    std::array<char32_t, 256> table{};
    for (char32_t b = 0; b < 256; ++b) table[b] = b >= 0x80 ? opaque : ignore_case ? detail::ascii_lower(b) : b;
    return table;
}
constexpr std::array<char32_t, 256> bytes_exact = byte_table(false);
constexpr std::array<char32_t, 256> bytes_ignoring_case = byte_table(true);

bool is_ascii(std::string_view text) {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080u) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

// Bit j of the result is set when bytes[j] == c, for j below n (at most 64); `bytes` holds 64.
std::uint64_t byte_places(const unsigned char* bytes, std::size_t n, unsigned char c) {
    std::uint64_t found = 0;
#if defined(__SSE2__)
    const __m128i needle = _mm_set1_epi8(static_cast<char>(c));
    for (std::size_t b = 0; b * 16 < n; ++b) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * b));
        const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, needle)));
        found |= std::uint64_t{bits} << (16 * b);
    }
#else
    for (std::size_t j = 0; j < n; ++j) found |= std::uint64_t{bytes[j] == c} << j;
#endif
    return n == 64 ? found : found & ((std::uint64_t{1} << n) - 1);
}

// A label seen as bytes (ASCII, or clusters that all begin with ASCII), compared in place.
struct ByteView {
    std::string_view text;
    const std::array<char32_t, 256>* table;
    std::size_t size() const { return text.size(); }
    void prepare_bonuses() const {}
    char32_t at(std::size_t i) const { return (*table)[static_cast<unsigned char>(text[i])]; }
    std::uint8_t bonus(std::size_t j) const {
        const CharClass previous = j == 0 ? CharClass::White : byte_class(text[j - 1]);
        return bonus_for(previous, byte_class(text[j]));
    }
    static CharClass byte_class(char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x80 ? detail::ascii_classes[b] : CharClass::Letter;
    }
    // For a label of at most 64 bytes: bit j of occurrences[i] is set when at(j) == p[i].
    void occurrences(const std::u32string& p, std::uint64_t* occurrences) const {
        const std::size_t n = text.size();
        // The bytes as compared: ASCII lower-cased when ignoring case. Bytes beyond ASCII stay as
        // they are and never equal an atom character below U+0080; no other can equal a byte.
        alignas(16) unsigned char bytes[64] = {};
        std::memcpy(bytes, text.data(), n);
        if (table == &bytes_ignoring_case) {
#if defined(__SSE2__)
            for (std::size_t b = 0; b * 16 < n; ++b) {
                auto* block = reinterpret_cast<__m128i*>(bytes + 16 * b);
                const __m128i v = _mm_load_si128(block);
                // 'A'..'Z' moved to the bottom of the signed range, where one compare finds them.
                const __m128i shifted = _mm_add_epi8(v, _mm_set1_epi8(static_cast<char>(0x80 - 'A')));
                const __m128i upper = _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(0x80 + 26)));
                _mm_store_si128(block, _mm_or_si128(v, _mm_and_si128(upper, _mm_set1_epi8(0x20))));
            }
#else
            for (std::size_t j = 0; j < n; ++j) {
                if (bytes[j] >= 'A' && bytes[j] <= 'Z') bytes[j] += 32;
            }
#endif
        }
        for (std::size_t i = 0; i < p.size(); ++i) {
            occurrences[i] = p[i] < 0x80 ? byte_places(bytes, n, static_cast<unsigned char>(p[i])) : 0;
        }
    }
};

// A label seen as grapheme clusters: each by its first character as the atom compares it. The
// clusters' classes are filled on the first bonus asked for: most labels fail the first check.
struct CharView {
    std::span<const char32_t> chars;  // as the atom compares them; empty when `narrow` serves alone
    std::span<const char32_t> original;
    std::vector<std::uint8_t>* classes;
    std::size_t size() const { return original.size(); }
    char32_t at(std::size_t i) const { return chars.empty() ? narrow[i] : chars[i]; }
    void prepare_bonuses() const {
        if (!classes->empty()) return;
        classes->resize(original.size());
        const detail::CharClass* table = detail::char_class_table();
        for (std::size_t i = 0; i < original.size(); ++i) {
            const char32_t c = original[i];
            (*classes)[i] = static_cast<std::uint8_t>(c < detail::char_class_table_end ? table[c] : detail::char_class(c));
        }
    }
    std::uint8_t bonus(std::size_t j) const {
        const CharClass previous = j == 0 ? CharClass::White : static_cast<CharClass>((*classes)[j - 1]);
        return bonus_for(previous, static_cast<CharClass>((*classes)[j]));
    }
    // For a label of at most 64 characters: bit j of occurrences[i] is set when at(j) == p[i].
    // `narrow` holds the characters below U+0080 as bytes and 0x80 for the others.
    const unsigned char* narrow = nullptr;
    void occurrences(const std::u32string& p, std::uint64_t* occurrences) const {
        const std::size_t n = original.size();
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (p[i] < 0x80) {
                occurrences[i] = byte_places(narrow, n, static_cast<unsigned char>(p[i]));
                continue;
            }
            std::uint64_t found = 0;  // `chars` is there whenever the atom has such characters
            for (std::size_t j = 0; j < n; ++j) found |= std::uint64_t{chars[j] == p[i]} << j;
            occurrences[i] = found;
        }
    }
};

std::uint16_t clamp_score(std::int32_t score) {
    return static_cast<std::uint16_t>(std::clamp<std::int32_t>(score, 0, std::numeric_limits<std::uint16_t>::max()));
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

}  // namespace

bool Matcher::load(std::string_view label) {
    normalised_for_ = -1;
    narrow_for_ = -1;
    if (is_ascii(label)) return true;
    classes_.clear();
    // Below U+0300 every character is a cluster of its own (no combining marks, no prepending
    // or joining characters there): only labels with later characters need segmenting.
    bool simple = true;
    chars_.resize(label.size());  // room for the most characters the label can hold
    std::size_t count = 0;
    for (std::size_t i = 0; i < label.size();) {
        // ASCII and well-formed two-byte characters (most accented letters) decoded in place.
        const auto b = static_cast<unsigned char>(label[i]);
        if (b < 0x80) {
            chars_[count++] = b;
            ++i;
            continue;
        }
        if (b >= 0xc2 && b <= 0xdf && i + 1 < label.size() && (static_cast<unsigned char>(label[i + 1]) & 0xc0) == 0x80) {
            const char32_t c = (char32_t{b} & 0x1f) << 6 | (static_cast<unsigned char>(label[i + 1]) & 0x3f);
            if (c >= 0x300) {
                simple = false;
                break;
            }
            chars_[count++] = c;
            i += 2;
            continue;
        }
        const text::Decoded d = text::decode_at(label, i);
        if (d.code_point >= 0x300) {
            simple = false;
            break;
        }
        chars_[count++] = d.code_point;
        i += d.length;
    }
    if (simple) {
        chars_.resize(count);
        // The one-byte forms for atoms that ignore case and fold accents (the usual query, typed
        // in lower case), made while the characters are at hand.
        if (count <= narrow_.size()) {
            const unsigned char* table = detail::narrow_table(true, true);
            for (std::size_t k = 0; k < count; ++k) narrow_[k] = table[chars_[k]];  // below U+0300 here
            narrow_for_ = 3;
        }
        return false;  // a non-ASCII character begins some cluster
    }
    chars_.clear();
    bool all_ascii_starts = true;
    for (std::string_view grapheme : text::Graphemes(label)) {
        const char32_t first = text::decode_at(grapheme, 0).code_point;
        all_ascii_starts = all_ascii_starts && first < 0x80;
        chars_.push_back(first);
    }
    return all_ascii_starts;
}

std::optional<std::uint32_t> Matcher::match(const Pattern& pattern, std::string_view label,
                                            std::vector<std::uint32_t>* positions) {
    const bool bytes = load(label);
    const std::size_t first_position = positions ? positions->size() : 0;
    std::uint32_t total = 0;
    std::size_t positive_atoms = 0;
    for (const Atom& atom : pattern.atoms) {
        const std::optional<std::uint16_t> score =
            atom_score(atom, label, bytes, atom.negated ? nullptr : positions);
        if (score.has_value() == atom.negated) {
            if (positions) positions->resize(first_position);
            return std::nullopt;
        }
        if (score) {
            total += *score;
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

std::optional<std::uint16_t> Matcher::match_atom(const Atom& atom, std::string_view label,
                                                 std::vector<std::uint32_t>* positions) {
    return atom_score(atom, label, load(label), positions);
}

std::optional<std::uint16_t> Matcher::atom_score(const Atom& atom, std::string_view label, bool bytes,
                                                 std::vector<std::uint32_t>* positions) {
    if (bytes) {
        const ByteView view{label, atom.ignore_case ? &bytes_ignoring_case : &bytes_exact};
        if (atom.text.size() > view.size()) return std::nullopt;
        return atom.kind == AtomKind::Fuzzy ? fuzzy(view, atom, positions) : contiguous(view, atom, positions);
    }
    if (atom.text.size() > chars_.size()) return std::nullopt;
    // The label as this atom compares it, kept while the next atom compares the same way.
    const int flags = (atom.ignore_case ? 1 : 0) | (atom.fold_accents ? 2 : 0);
    const bool short_label = chars_.size() <= narrow_.size();
    if (short_label && std::all_of(atom.text.begin(), atom.text.end(), [](char32_t c) { return c < 0x80; })) {
        // An atom of ASCII characters compares the label's characters as bytes.
        if (narrow_for_ != flags) {
            const unsigned char* table = detail::narrow_table(atom.ignore_case, atom.fold_accents);
            for (std::size_t i = 0; i < chars_.size(); ++i) {
                const char32_t c = chars_[i];
                if (c < detail::normalise_table_end) {
                    narrow_[i] = table[c];
                } else {
                    const char32_t normal = detail::normalise(c, atom.ignore_case, atom.fold_accents);
                    narrow_[i] = normal < 0x80 ? static_cast<unsigned char>(normal) : 0x80;
                }
            }
            narrow_for_ = flags;
        }
        CharView view{{}, chars_, &classes_};
        view.narrow = narrow_.data();
        return atom.kind == AtomKind::Fuzzy ? fuzzy_short(view, atom, positions) : contiguous(view, atom, positions);
    }
    if (normalised_for_ != flags) {
        normalised_.resize(chars_.size());
        // Most labels' characters are in the table (ASCII included): one look-up each, without a
        // call. Without a table every character is compared as it is.
        if (const char32_t* table = detail::normalise_table(atom.ignore_case, atom.fold_accents)) {
            for (std::size_t i = 0; i < chars_.size(); ++i) {
                const char32_t c = chars_[i];
                normalised_[i] = c < detail::normalise_table_end ? table[c]
                                                                 : detail::normalise(c, atom.ignore_case, atom.fold_accents);
            }
        } else {
            std::copy(chars_.begin(), chars_.end(), normalised_.begin());
        }
        if (short_label) {
            for (std::size_t i = 0; i < chars_.size(); ++i) {
                narrow_[i] = normalised_[i] < 0x80 ? static_cast<unsigned char>(normalised_[i]) : 0x80;
            }
            narrow_for_ = flags;
        }
        normalised_for_ = flags;
    }
    CharView view{normalised_, chars_, &classes_};
    if (short_label) view.narrow = narrow_.data();
    return atom.kind == AtomKind::Fuzzy ? fuzzy(view, atom, positions) : contiguous(view, atom, positions);
}

template <class View>
std::optional<std::uint16_t> Matcher::contiguous(const View& view, const Atom& atom,
                                                 std::vector<std::uint32_t>* positions) {
    const std::u32string& p = atom.text;
    const std::size_t m = p.size();
    const std::size_t n = view.size();
    std::size_t first_start = 0;
    std::size_t last_start = n - m;
    switch (atom.kind) {
        case AtomKind::Prefix: last_start = 0; break;
        case AtomKind::Suffix: first_start = n - m; break;
        case AtomKind::Exact:
            if (m != n) return std::nullopt;
            break;
        default: break;
    }
    std::optional<std::int32_t> best;
    std::size_t best_start = 0;
    for (std::size_t start = first_start; start <= last_start; ++start) {
        std::size_t k = 0;
        while (k < m && view.at(start + k) == p[k]) ++k;
        if (k < m) continue;
        view.prepare_bonuses();
        found_.clear();
        for (k = 0; k < m; ++k) found_.push_back(static_cast<std::uint32_t>(start + k));
        const std::int32_t score = positions_score(view, std::span<const std::uint32_t>(found_));
        if (!best || score > *best) {
            best = score;
            best_start = start;
        }
    }
    if (!best) return std::nullopt;
    if (positions) {
        for (std::size_t k = 0; k < m; ++k) positions->push_back(static_cast<std::uint32_t>(best_start + k));
    }
    return clamp_score(*best);
}

template <class View>
std::optional<std::uint16_t> Matcher::fuzzy(const View& view, const Atom& atom,
                                            std::vector<std::uint32_t>* positions) {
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
    if (k < m) return std::nullopt;
    const std::size_t first = found_.front();
    // The last place the final character occurs bounds the span from the right.
    std::size_t last = n - 1;
    while (view.at(last) != p[m - 1]) --last;
    const std::size_t width = last - first + 1;
    view.prepare_bonuses();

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
std::optional<std::uint16_t> Matcher::fuzzy_short(const View& view, const Atom& atom,
                                                  std::vector<std::uint32_t>* positions) {
    // The same steps as for longer labels, on a bit mask of each atom character's places.
    const std::u32string& p = atom.text;
    const std::size_t m = p.size();
    std::array<std::uint64_t, 64> occurs;
    view.occurrences(p, occurs.data());
    found_.resize(m);
    std::uint64_t allowed = ~std::uint64_t{0};
    for (std::size_t i = 0; i < m; ++i) {
        const std::uint64_t here = occurs[i] & allowed;
        if (here == 0) return std::nullopt;
        const auto j = static_cast<std::uint32_t>(std::countr_zero(here));
        found_[i] = j;
        allowed = j == 63 ? 0 : ~std::uint64_t{0} << (j + 1);
    }
    const std::size_t last = 63 - static_cast<std::size_t>(std::countl_zero(occurs[m - 1]));
    view.prepare_bonuses();
    const std::uint64_t to_last = last == 63 ? ~std::uint64_t{0} : (std::uint64_t{1} << (last + 1)) - 1;
    cells_.clear();
    row_begin_.resize(m + 1);
    for (std::size_t i = 0; i < m; ++i) {
        row_begin_[i] = static_cast<std::uint32_t>(cells_.size());
        for (std::uint64_t bits = occurs[i] & to_last & (~std::uint64_t{0} << found_[i]); bits != 0; bits &= bits - 1) {
            cells_.push_back(static_cast<std::uint32_t>(std::countr_zero(bits)));
        }
    }
    row_begin_[m] = static_cast<std::uint32_t>(cells_.size());
    return align(view, m, positions);
}

template <class View>
std::optional<std::uint16_t> Matcher::align(const View& view, std::size_t m, std::vector<std::uint32_t>* positions) {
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
                    score_[gapped_from] - gap_start -
                    static_cast<std::int32_t>(j - 2 - cells_[gapped_from]) * gap_extension;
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
