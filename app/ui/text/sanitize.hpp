#pragma once
// Making untrusted text safe to draw, and shortening it to a number of cells.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/ui/text/cow_text.hpp"
#include "platform/text/width.hpp"

namespace ovla::app::ui {

// Cells a text occupies, measured as a whole (the platform's display width).
using platform::text::display_width;

// `text` made safe to draw on one line: a tab becomes one space, U+FFFC (the placeholder of a
// mention) becomes "@", and every other C0 control (line breaks included), DEL, C1 control,
// bidirectional embedding, override or isolate (U+202A-U+202E, U+2066-U+2069) and ill-formed
// UTF-8 sequence becomes U+FFFD. The result then goes through emoji_safe_text in `emoji_mode`
// (one of the modes of app/ui/emoji/modes.hpp). The caller's text comes back unchanged when
// nothing needed replacing.
CowText sanitize_control(std::string_view text, std::uint8_t emoji_mode);

// `text` when the sum of its graphemes' widths is at most `max_width`; otherwise its longest
// grapheme prefix that leaves room for "…", followed by "…" (empty for a width of 0).
CowText truncate_to_width(std::string_view text, std::size_t max_width);

}  // namespace ovla::app::ui
