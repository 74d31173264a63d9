#pragma once
// Accent folding: letters with diacritics to their base letters, for matching typed text against
// labels ("e" finds "é"). Case is kept: "É" folds to "E".

#include <string>
#include <string_view>

namespace platform::text {

// The base letter of `c`: the first character of its canonical decomposition when the rest are
// combining marks ("é" -> "e", "ǖ" -> "u"), plus the letters with a stroke or bar that have no
// decomposition ("ø" -> "o", "ł" -> "l", "đ" -> "d", "ħ" -> "h", "ŧ" -> "t", …). Every other
// character is returned unchanged.
char32_t accent_fold(char32_t c);

// `text` with accent_fold applied to each character. Combining marks that follow a character
// are kept (fold precomposed text, or normalise to NFC first). Ill-formed UTF-8 is repaired as by
// utf8_lossy.
std::string accent_fold(std::string_view text);

// True when accent_fold(c) != c.
bool accent_folds(char32_t c);

}  // namespace platform::text
