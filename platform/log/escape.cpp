#include "platform/log/escape.hpp"

#include <fmt/format.h>

#include "platform/base/head.hpp"
#include "platform/text/utf8.hpp"

namespace platform::log::detail {

namespace {

void append_control(std::string& out, char32_t c) {
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\0': out += "\\0"; return;
    default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

bool plain(unsigned char byte, bool quoted) {
  return byte >= 0x20 && byte < 0x7F && !(quoted && (byte == '"' || byte == '\\'));
}

// Appends what the text holds at `i` (a run of plain ASCII, or one character, escaped or not)
// and returns where the next piece starts.
std::size_t append_piece(std::string& out, std::string_view text, std::size_t i, bool quoted) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte >= 0x80) {
    const text::Decoded d = text::decode_at(text, i);
    if (d.code_point >= 0x80 && d.code_point <= 0x9F)
      append_control(out, d.code_point);
    else if (!d.valid)
      text::append_utf8(out, d.code_point);
    else
      out.append(text.substr(i, d.length));
    return i + d.length;
  }
  if (plain(byte, quoted)) {
    // Copy a run of plain ASCII at once.
    std::size_t end = i + 1;
    while (end < text.size() && plain(static_cast<unsigned char>(text[end]), quoted)) ++end;
    out.append(text.substr(i, end - i));
    return end;
  }
  if (byte < 0x20 || byte == 0x7F) {
    append_control(out, byte);
  } else {  // a quote or a backslash in a quoted text
    out.push_back('\\');
    out.push_back(static_cast<char>(byte));
  }
  return i + 1;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool quoted, std::size_t limit) {
  if (quoted) out.push_back('"');
  const std::size_t start = out.size();
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t before = out.size();
    const std::size_t next = append_piece(out, text, i, quoted);
    const std::size_t written = out.size() - start;
    if (written > limit) {
      const std::size_t over = written - limit;
      const bool ascii_run = out.size() - before == next - i && plain(static_cast<unsigned char>(text[i]), quoted);
      if (ascii_run) {
        // Plain ASCII is one byte each: keep what fits.
        out.resize(out.size() - over);
        i = next - over;
      } else {
        out.resize(before);
      }
      break;
    }
    i = next;
  }
  if (quoted) out.push_back('"');
  if (i < text.size()) out += base::more_bytes(text.size() - i);
}

}  // namespace platform::log::detail
