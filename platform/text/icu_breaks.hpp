#pragma once
// Internal: per-thread ICU break iterators bound to a UTF-8 text for the length of one call.

#include <string_view>

#include <unicode/ubrk.h>
#include <unicode/utext.h>

namespace platform::text::detail {

// Points this thread's cached iterator of `kind` (UBRK_CHARACTER or UBRK_WORD) at `text`.
// The iterator is valid until the next BoundText of the same kind on this thread; `text` must
// stay alive meanwhile. Returns nullptr when ICU cannot open the iterator (missing data).
class BoundText {
 public:
  BoundText(UBreakIteratorType kind, std::string_view text);
  ~BoundText();
  BoundText(const BoundText&) = delete;
  BoundText& operator=(const BoundText&) = delete;

  UBreakIterator* get() const { return iterator_; }

 private:
  UText text_ = UTEXT_INITIALIZER;
  UBreakIterator* iterator_ = nullptr;
};

}  // namespace platform::text::detail
