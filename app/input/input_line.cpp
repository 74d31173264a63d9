/*
 * Edits a line of UTF-8 text at its cursor and finds the completion token being typed there.
 * Inserting builds a normalised copy first and touches the line only once the whole copy fits;
 * replacing a range does no such check. Both token finders go through token_start, which searches
 * back from the cursor for the nearest trigger, and then test the text between the two by their
 * own rules.
 */
#include "app/input/input_line.hpp"

#include <algorithm>

#include "platform/text/properties.hpp"
#include "platform/text/utf8.hpp"

namespace ovla::app {
namespace {

// A CR would match too, but the insertion turns it into a line feed before it asks.
bool is_dropped_control(char32_t cp) { return (cp < 0x20 && cp != U'\t' && cp != U'\n') || (cp >= 0x7F && cp <= 0x9F); }

// The trigger before the cursor, if it starts the text or follows white space.
std::optional<std::size_t> token_start(const InputLine& line, char trigger) {
  const std::string_view text = line.text;
  if (line.cursor > text.size() || !platform::text::is_char_boundary(text, line.cursor)) return std::nullopt;
  // Only the nearest trigger counts: in "@a@b" the second "@" follows a letter, so there is no
  // token, and the first is not tried.
  const std::size_t at = text.substr(0, line.cursor).rfind(trigger);
  if (at == std::string_view::npos) return std::nullopt;
  if (at > 0) {
    // Walks back to the first byte of the character before the trigger, since white space can be
    // several bytes long (U+3000 has three).
    std::size_t prev = at - 1;
    while (prev > 0 && !platform::text::is_char_boundary(text, prev)) --prev;
    const platform::text::Decoded d = platform::text::decode_at(text, prev);
    if (!d.valid || !platform::text::is_white_space(d.code_point)) return std::nullopt;
  }
  return at;
}

}  // namespace

bool input_insert_text(InputLine& line, std::string_view text) {
  // The comparison keeps the unsigned subtraction from wrapping when the line is already over the
  // limit.
  const std::size_t room = line.text.size() < input_line_max_bytes ? input_line_max_bytes - line.text.size() : 0;
  std::string clean;
  clean.reserve(std::min(text.size(), room));
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::text::Decoded d = platform::text::decode_at(text, pos);
    // In CR LF the CR adds nothing and the LF is kept in the next round: "a\r\nb" becomes "a\nb".
    if (d.code_point == U'\r') {
      // A line break as a terminal or a paste sends it: CR (a terminal's paste turns LF into it),
      // CR LF or LF, each one line feed.
      if (pos + 1 >= text.size() || text[pos + 1] != '\n') clean.push_back('\n');
    } else if (!d.valid) {
      // The replacement character takes three bytes, so the copy can outgrow the input; this is
      // why the limit is tested on the copy.
      platform::text::append_utf8(clean, U'\uFFFD');
    } else if (!is_dropped_control(d.code_point)) {
      clean.append(text.substr(pos, d.length));
    }
    if (clean.size() > room) return false;
    pos += d.length;
  }
  line.text.insert(line.cursor, clean);
  line.cursor += clean.size();
  return true;
}

void input_replace_range(InputLine& line, std::size_t start, std::size_t end, std::string_view text) {
  // Must come first: it keeps both offsets inside the text and `end - start` from wrapping.
  if (start > end || end > line.text.size()) return;
  if (!platform::text::is_char_boundary(line.text, start) || !platform::text::is_char_boundary(line.text, end)) return;
  line.text.replace(start, end - start, text);
  line.cursor = start + text.size();
}

std::optional<CompletionToken> mention_query_at_cursor(const InputLine& line, std::optional<std::size_t> dismissed) {
  const std::optional<std::size_t> at = token_start(line, '@');
  if (!at || dismissed == at) return std::nullopt;
  const std::string_view query = std::string_view(line.text).substr(*at + 1, line.cursor - *at - 1);
  // Only white space ends a mention. A lone "@" gives a token with an empty query.
  for (std::size_t pos = 0; pos < query.size();) {
    const platform::text::Decoded d = platform::text::decode_at(query, pos);
    if (d.valid && platform::text::is_white_space(d.code_point)) return std::nullopt;
    pos += d.length;
  }
  return CompletionToken{*at, std::string(query)};
}

std::optional<CompletionToken> emoji_query_at_cursor(const InputLine& line, std::optional<std::size_t> dismissed) {
  const std::optional<std::size_t> at = token_start(line, ':');
  if (!at || dismissed == at) return std::nullopt;
  const std::string_view query = std::string_view(line.text).substr(*at + 1, line.cursor - *at - 1);
  // One character is too few, so a smiley such as ":D" starts no completion.
  if (query.size() < 2) return std::nullopt;
  for (char c : query) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return CompletionToken{*at, std::string(query)};
}

}  // namespace ovla::app
