/*
 * Finds grapheme and word boundaries by two routes. Walking a text from its start uses
 * cluster_end, which applies the cluster rules itself and carries its state from one code point to
 * the next. Questions about an arbitrary offset, and all word breaks, go to ICU through BoundText,
 * which binds an iterator cached per thread to the text for one call. ASCII pairs are settled
 * before either route where possible. When ICU gives no iterator, the callers fall back to
 * treating the text as one piece.
 */
#include "platform/text/segments.hpp"

#include <memory>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "platform/text/icu_breaks.hpp"
#include "platform/text/utf8.hpp"

namespace platform::text {

namespace detail {

namespace {

struct IteratorCloser {
  void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
using IteratorPtr = std::unique_ptr<UBreakIterator, IteratorCloser>;

// Opening an iterator loads and compiles rules, so each thread keeps one of each kind.
UBreakIterator* cached_iterator(UBreakIteratorType kind) {
  // A break iterator holds a position and a text, so threads cannot share one. The pointers close
  // their iterators when the thread ends.
  thread_local IteratorPtr character;
  thread_local IteratorPtr word;
  // Any kind other than UBRK_CHARACTER lands in the word slot, so a third kind would need a slot
  // of its own.
  IteratorPtr& slot = kind == UBRK_CHARACTER ? character : word;
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    UBreakIterator* it = ubrk_open(kind, "", nullptr, 0, &status);
    if (U_FAILURE(status)) {
      if (it) ubrk_close(it);
      return nullptr;
    }
    slot.reset(it);
  }
  return slot.get();
}

}  // namespace

BoundText::BoundText(UBreakIteratorType kind, std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  utext_openUTF8(&text_, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) return;
  UBreakIterator* it = cached_iterator(kind);
  if (!it) return;
  ubrk_setUText(it, &text_, &status);
  // Set only when every step succeeded; callers must test get() for null.
  if (U_SUCCESS(status)) iterator_ = it;
}

// Releases only the UText. The iterator belongs to the thread's cache and stays open for the next
// call.
BoundText::~BoundText() { utext_close(&text_); }

}  // namespace detail

namespace {

bool ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Breaks between two ASCII characters are certain except inside CR LF; these fast paths keep
// plain text away from ICU.
bool ascii_break_between(std::string_view text, std::size_t left) {
  // `left` must be a valid index. False means "not decided here" as well as "no break": an ASCII
  // letter before U+0301 joins it, so a non-ASCII neighbour needs the full rules. The end of the
  // text counts as a break.
  const std::size_t right = left + 1;
  if (!ascii(text[left])) return false;
  if (right < text.size() && !ascii(text[right])) return false;
  return !(right < text.size() && text[left] == '\r' && text[right] == '\n');
}

std::vector<std::size_t> all_breaks(UBreakIteratorType kind, std::string_view text) {
  std::vector<std::size_t> out;
  detail::BoundText bound(kind, text);
  if (!bound.get()) {
    out.push_back(0);
    if (!text.empty()) out.push_back(text.size());
    return out;
  }
  for (int32_t pos = ubrk_first(bound.get()); pos != UBRK_DONE; pos = ubrk_next(bound.get()))
    out.push_back(static_cast<std::size_t>(pos));
  return out;
}

int cluster_break_of(UChar32 c) {
  if (c >= 0x80) return u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK);
  if (c == '\r') return U_GCB_CR;
  if (c == '\n') return U_GCB_LF;
  return c < 0x20 || c == 0x7F ? U_GCB_CONTROL : U_GCB_OTHER;
}

// U+00A9 is the lowest Extended_Pictographic character, so smaller values skip the lookup.
bool pictographic(UChar32 c) { return c >= 0xA9 && u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC); }

bool in_conjunct_script(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  switch (uscript_getScript(c, &status)) {
    case USCRIPT_DEVANAGARI:
    case USCRIPT_BENGALI:
    case USCRIPT_GUJARATI:
    case USCRIPT_ORIYA:
    case USCRIPT_TELUGU:
    case USCRIPT_MALAYALAM: return true;
    default: return false;
  }
}

bool linking_consonant(UChar32 c) {
  // The six scripts live in U+0900..U+0D7F, U+A8E0..U+A8FF and U+11B00..U+11B5F.
  if (c < 0x0900 || (c > 0x0D7F && c < 0xA8E0) || c > 0x11B5F) return false;
  // The cheap range test above rejects most text before these two lookups. The script test is
  // needed because other scripts in the ranges also have consonants but do not form conjuncts
  // under this rule.
  return u_getIntPropertyValue(c, UCHAR_INDIC_SYLLABIC_CATEGORY) == U_INSC_CONSONANT && in_conjunct_script(c);
}

bool conjunct_virama(UChar32 c) {
  if (c < 0x0900 || (c > 0x0D7F && c < 0xA8E0) || c > 0x11B5F) return false;
  return u_getIntPropertyValue(c, UCHAR_INDIC_SYLLABIC_CATEGORY) == U_INSC_VIRAMA && in_conjunct_script(c);
}

// The end of the grapheme cluster that starts at the boundary `start`, by the same rules as ICU's
// character break iterator (UAX #29 plus ICU's rule that keeps Indic conjuncts together) over
// ICU's property data. A cluster never needs context from before its own start, so walking
// forward from a boundary is exact, and much cheaper than rebinding an ICU iterator per cluster.
std::size_t cluster_end(std::string_view text, std::size_t start) {
  // `start` must be a cluster boundary, since the state below is built from the first character
  // alone.
  if (start >= text.size()) return text.size();
  if (ascii(text[start])) {
    if (start + 1 == text.size()) return start + 1;
    if (ascii_break_between(text, start)) return start + 1;
    if (text[start] == '\r' && text[start + 1] == '\n') return start + 2;
  }

  Decoded first = decode_at(text, start);
  int previous = cluster_break_of(static_cast<UChar32>(first.code_point));
  // GB11: Extended_Pictographic Extend* ZWJ x Extended_Pictographic.
  enum class Emoji {
    None,
    Pictograph,
    PictographZwj
  } emoji = pictographic(static_cast<UChar32>(first.code_point)) ? Emoji::Pictograph : Emoji::None;
  // GB12/13: regional indicators pair up from the start of the run.
  std::size_t regional_run = previous == U_GCB_REGIONAL_INDICATOR ? 1 : 0;
  // Indic conjuncts: LinkingConsonant ExtCccZwj* Virama ExtCccZwj* x LinkingConsonant.
  enum class Conjunct {
    None,
    Consonant,
    Linked
  } conjunct = linking_consonant(static_cast<UChar32>(first.code_point)) ? Conjunct::Consonant : Conjunct::None;

  std::size_t pos = start + first.length;
  // Each pass decides whether the character at pos joins the cluster, using only the previous
  // break class and the three states. These are updated only after a join.
  while (pos < text.size()) {
    const Decoded d = decode_at(text, pos);
    const auto c = static_cast<UChar32>(d.code_point);
    const int next = cluster_break_of(c);
    const bool pictograph = pictographic(c);
    const bool consonant = conjunct != Conjunct::None && linking_consonant(c);

    // The first matching rule wins, so the order matters: controls must break before the rule that
    // attaches marks, or a combining mark after a line feed would join it. For two flags in a row,
    // regional_run is 1 at the second indicator, which joins, and 2 at the third, which starts a
    // new cluster.
    bool join;
    if (previous == U_GCB_CR && next == U_GCB_LF)
      join = true;  // GB3
    else if (previous == U_GCB_CONTROL || previous == U_GCB_CR || previous == U_GCB_LF)
      join = false;  // GB4
    else if (next == U_GCB_CONTROL || next == U_GCB_CR || next == U_GCB_LF)
      join = false;  // GB5
    else if (previous == U_GCB_L && (next == U_GCB_L || next == U_GCB_V || next == U_GCB_LV || next == U_GCB_LVT))
      join = true;  // GB6
    else if ((previous == U_GCB_LV || previous == U_GCB_V) && (next == U_GCB_V || next == U_GCB_T))
      join = true;  // GB7
    else if ((previous == U_GCB_LVT || previous == U_GCB_T) && next == U_GCB_T)
      join = true;  // GB8
    else if (next == U_GCB_EXTEND || next == U_GCB_ZWJ || next == U_GCB_SPACING_MARK)
      join = true;  // GB9, GB9a
    else if (previous == U_GCB_PREPEND)
      join = true;  // GB9b
    else if (conjunct == Conjunct::Linked && consonant)
      join = true;  // Indic conjunct
    else if (emoji == Emoji::PictographZwj && pictograph)
      join = true;  // GB11
    else if (previous == U_GCB_REGIONAL_INDICATOR && next == U_GCB_REGIONAL_INDICATOR)
      join = regional_run % 2 == 1;  // GB12, GB13
    else
      join = false;  // GB999
    if (!join) break;

    // U+1F468 U+200D U+1F469 goes from Pictograph to PictographZwj, and the second pictograph then
    // joins. Anything between the joiner and the next pictograph resets the state.
    if (pictograph)
      emoji = Emoji::Pictograph;
    else if (next == U_GCB_EXTEND && emoji == Emoji::Pictograph)
      emoji = Emoji::Pictograph;
    else if (next == U_GCB_ZWJ && emoji == Emoji::Pictograph)
      emoji = Emoji::PictographZwj;
    else
      emoji = Emoji::None;
    regional_run = next == U_GCB_REGIONAL_INDICATOR ? regional_run + 1 : 0;
    // Extending marks with combining class 0 do not count and end a pending conjunct. U+0915
    // U+094D U+0937 goes from Consonant to Linked at the virama, so the last consonant joins; the
    // state then returns to Consonant, and a further one needs its own virama.
    const bool ext_ccc_zwj = next == U_GCB_ZWJ || (next == U_GCB_EXTEND && u_getCombiningClass(c) != 0);
    if (consonant || (conjunct == Conjunct::None && linking_consonant(c)))
      conjunct = Conjunct::Consonant;
    else if (conjunct != Conjunct::None && ext_ccc_zwj)
      conjunct = conjunct_virama(c) ? Conjunct::Linked : conjunct;
    else
      conjunct = Conjunct::None;
    previous = next;
    pos += d.length;
  }
  return pos;
}

}  // namespace

bool cluster_break_other(char32_t c) { return cluster_break_of(static_cast<UChar32>(c)) == U_GCB_OTHER; }

std::vector<std::size_t> grapheme_breaks(std::string_view text) {
  // The leading 0 is also the whole answer for an empty text.
  std::vector<std::size_t> out{0};
  for (std::size_t pos = 0; pos < text.size();) {
    pos = cluster_end(text, pos);
    out.push_back(pos);
  }
  return out;
}

std::size_t next_grapheme_break(std::string_view text, std::size_t offset) {
  if (offset >= text.size()) return text.size();
  if (ascii_break_between(text, offset)) return offset + 1;
  // `offset` may lie inside a cluster, where cluster_end would start with the wrong state, so ICU
  // finds the boundary.
  detail::BoundText bound(UBRK_CHARACTER, text);
  if (!bound.get()) return text.size();
  const int32_t pos = ubrk_following(bound.get(), static_cast<int32_t>(offset));
  return pos == UBRK_DONE ? text.size() : static_cast<std::size_t>(pos);
}

std::size_t previous_grapheme_break(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  if (offset == 0) return 0;
  // The boundary at offset - 1 depends only on the two characters around it.
  if (ascii(text[offset - 1]) && (offset == 1 || ascii_break_between(text, offset - 2))) return offset - 1;
  // Reached for non-ASCII neighbours and for CR LF: in "a\r\n" with offset 3 the fast path
  // declines, and ICU gives 1.
  detail::BoundText bound(UBRK_CHARACTER, text);
  if (!bound.get()) return 0;
  const int32_t pos = ubrk_preceding(bound.get(), static_cast<int32_t>(offset));
  return pos == UBRK_DONE ? 0 : static_cast<std::size_t>(pos);
}

// At text.size() the cluster is empty, with both offsets at the end. Equality compares begin_
// alone, so iterators are comparable only within the same text.
Graphemes::iterator::iterator(std::string_view text, std::size_t begin)
    : text_(text), begin_(begin), end_(cluster_end(text, begin)) {}

Graphemes::iterator& Graphemes::iterator::operator++() {
  begin_ = end_;
  end_ = cluster_end(text_, begin_);
  return *this;
}

std::vector<std::size_t> word_breaks(std::string_view text) { return all_breaks(UBRK_WORD, text); }

std::vector<WordSegment> word_segments(std::string_view text) {
  std::vector<WordSegment> out;
  detail::BoundText bound(UBRK_WORD, text);
  if (!bound.get()) {
    if (!text.empty()) out.push_back({0, text, false});
    return out;
  }
  int32_t start = ubrk_first(bound.get());
  for (int32_t end = ubrk_next(bound.get()); end != UBRK_DONE; end = ubrk_next(bound.get())) {
    // The rule status describes the boundary just reached, hence the piece from start to end, so
    // it must be read before the next ubrk_next. Values below the limit mark spaces and
    // punctuation.
    const bool is_word = ubrk_getRuleStatus(bound.get()) >= UBRK_WORD_NONE_LIMIT;
    const auto from = static_cast<std::size_t>(start);
    out.push_back({from, text.substr(from, static_cast<std::size_t>(end) - from), is_word});
    start = end;
  }
  return out;
}

}  // namespace platform::text
