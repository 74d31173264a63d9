#include "platform/log/escape.hpp"

#include <fmt/format.h>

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

}  // namespace

void append_escaped(std::string& out, std::string_view text, bool quoted) {
  if (quoted) out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const text::Decoded d = text::decode_at(text, i);
      if (d.code_point >= 0x80 && d.code_point <= 0x9F)
        append_control(out, d.code_point);
      else if (!d.valid)
        text::append_utf8(out, d.code_point);
      else
        out.append(text.substr(i, d.length));
      i += d.length;
      continue;
    }
    if (byte >= 0x20 && byte != 0x7F && !(quoted && (byte == '"' || byte == '\\'))) {
      // Copy a run of plain ASCII at once.
      std::size_t end = i + 1;
      while (end < text.size()) {
        const auto b = static_cast<unsigned char>(text[end]);
        if (b < 0x20 || b >= 0x7F || (quoted && (b == '"' || b == '\\'))) break;
        ++end;
      }
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (byte < 0x20 || byte == 0x7F)
      append_control(out, byte);
    else if (quoted && (byte == '"' || byte == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(byte));
    } else
      out.push_back(static_cast<char>(byte));
    ++i;
  }
  if (quoted) out.push_back('"');
}

}  // namespace platform::log::detail
