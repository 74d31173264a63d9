#include "platform/text/segments.hpp"

#include <memory>

#include "platform/text/icu_breaks.hpp"

namespace platform::text {

namespace detail {

namespace {

struct IteratorCloser {
    void operator()(UBreakIterator* it) const { ubrk_close(it); }
};
using IteratorPtr = std::unique_ptr<UBreakIterator, IteratorCloser>;

// Opening an iterator loads and compiles rules, so each thread keeps one of each kind.
UBreakIterator* cached_iterator(UBreakIteratorType kind) {
    thread_local IteratorPtr character;
    thread_local IteratorPtr word;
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
    if (U_SUCCESS(status)) iterator_ = it;
}

BoundText::~BoundText() { utext_close(&text_); }

}  // namespace detail

namespace {

bool ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Breaks between two ASCII characters are certain except inside CR LF; these fast paths keep
// plain text away from ICU.
bool ascii_break_between(std::string_view text, std::size_t left) {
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

}  // namespace

std::vector<std::size_t> grapheme_breaks(std::string_view text) {
    return all_breaks(UBRK_CHARACTER, text);
}

std::size_t next_grapheme_break(std::string_view text, std::size_t offset) {
    if (offset >= text.size()) return text.size();
    if (ascii_break_between(text, offset)) return offset + 1;
    detail::BoundText bound(UBRK_CHARACTER, text);
    if (!bound.get()) return text.size();
    const int32_t pos = ubrk_following(bound.get(), static_cast<int32_t>(offset));
    return pos == UBRK_DONE ? text.size() : static_cast<std::size_t>(pos);
}

std::size_t previous_grapheme_break(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    if (offset == 0) return 0;
    // The boundary at offset - 1 depends only on the two characters around it.
    if (ascii(text[offset - 1]) && (offset == 1 || ascii_break_between(text, offset - 2)))
        return offset - 1;
    detail::BoundText bound(UBRK_CHARACTER, text);
    if (!bound.get()) return 0;
    const int32_t pos = ubrk_preceding(bound.get(), static_cast<int32_t>(offset));
    return pos == UBRK_DONE ? 0 : static_cast<std::size_t>(pos);
}

Graphemes::iterator::iterator(std::string_view text, std::size_t begin)
    : text_(text), begin_(begin), end_(next_grapheme_break(text, begin)) {}

Graphemes::iterator& Graphemes::iterator::operator++() {
    begin_ = end_;
    end_ = next_grapheme_break(text_, begin_);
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
        const bool is_word = ubrk_getRuleStatus(bound.get()) >= UBRK_WORD_NONE_LIMIT;
        const auto from = static_cast<std::size_t>(start);
        out.push_back({from, text.substr(from, static_cast<std::size_t>(end) - from), is_word});
        start = end;
    }
    return out;
}

}  // namespace platform::text
