#pragma once
// Small helpers for message texts: cutting a body into text and mentions, flattening texts to
// one line, and writing byte counts for people.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/ui/text/cow_text.hpp"
#include "core/model/ids.hpp"
#include "core/model/records.hpp"

namespace ovla::app::ui {

// A piece of a message body: plain text (a slice of the body) or the person a mention names.
using MentionPiece = std::variant<std::string_view, core::ServiceId>;

// The body cut into text and mention pieces, in body order. Mentions are taken by start, then by
// length; one that is empty, overlaps an earlier one, lies outside the body or cuts a character
// is skipped and its bytes stay text. The mention's own bytes (U+FFFC in received messages) never
// reach a piece. An empty body without mentions gives no piece.
std::vector<MentionPiece> mention_split(std::string_view body, std::span<const core::MentionRecord> mentions);

// The words of `text` (split at Unicode white space) joined by single spaces.
std::string whitespace_collapse(std::string_view text);

// `text` with its line breaks (CR and LF, runs of them included) turned into single spaces, then
// sanitised in `emoji_mode`. Other white space stays.
CowText single_line_text(std::string_view text, std::uint8_t emoji_mode);

// A byte count for people: "1023 B", "1.0 KB", "1024.0 KB", "1.0 MB" … "TB" (base 1024, one
// decimal, ties to even).
std::string size_text(std::uint64_t bytes);

// A length of play: "m:ss" below an hour, "h:mm:ss" from an hour on.
std::string duration_text(std::uint64_t seconds);

}  // namespace ovla::app::ui
