#pragma once
// The editable text of the message input and of the palette's query: a UTF-8 text and a cursor
// (a byte offset on a character boundary). The basic edits and the completion-token finders.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ovla::app {

struct InputLine {
  std::string text;
  std::size_t cursor = 0;
  bool operator==(const InputLine&) const = default;
};

// The longest text an input line holds, in bytes.
inline constexpr std::size_t input_line_max_bytes = 64 * 1024;
// What the footer says when a paste was refused for that length.
inline constexpr std::string_view input_line_too_long_notice = "Nothing was pasted: the input holds at most 64 KiB";

// Inserts the text at the cursor after normalising it (a tab and a line feed stay, and so does a
// line break written CR LF or a lone CR, as one line feed; every other C0 control, DEL and C1
// control is dropped); the cursor moves past it. A tab is kept as the user's text: it is drawn as
// a space, never sent as one. A text that would take the line beyond input_line_max_bytes is
// refused whole, so that nothing is put in cut short: the line is unchanged and the result false.
bool input_insert_text(InputLine& line, std::string_view text);

// Replaces [start, end) by `text` (inserted as is); the cursor goes after it. Nothing happens
// when the range is not valid or not on character boundaries.
void input_replace_range(InputLine& line, std::size_t start, std::size_t end, std::string_view text);

// A completion token: the offset of its trigger ("@" or ":") and the text after it up to the
// cursor.
struct CompletionToken {
  std::size_t start = 0;
  std::string query;
  bool operator==(const CompletionToken&) const = default;
};

// The "@" token that ends at the cursor, unless it starts at `dismissed`.
std::optional<CompletionToken> mention_query_at_cursor(const InputLine& line, std::optional<std::size_t> dismissed);

// The ":" token that ends at the cursor (2 or more of a-z A-Z 0-9 + - _), unless it starts at
// `dismissed`.
std::optional<CompletionToken> emoji_query_at_cursor(const InputLine& line, std::optional<std::size_t> dismissed);

}  // namespace ovla::app
