/*
 * Decodes, checks, repairs, counts and writes UTF-8 around one decoder. decode_at decides what is
 * well formed and how many bytes an ill-formed piece takes, and utf8_valid, utf8_lossy and
 * utf8_length advance by the length it returns. That length is at least 1, so their loops end on
 * broken input too. append_utf8 goes the other way, from code point to bytes.
 */
#include "platform/text/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "platform/text/simple.hpp"

namespace platform::text {

namespace {

bool continuation(unsigned char b, unsigned char low = 0x80, unsigned char high = 0xBF) {
  return b >= low && b <= high;
}

}  // namespace

Decoded decode_at(std::string_view text, std::size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + offset;
  const std::size_t avail = text.size() - offset;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};

  // The allowed range of the second byte and the sequence length depend on the lead byte
  // (this excludes overlong forms, surrogates and values above U+10FFFF).
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    // E0 A0 80 is U+0800, the first value that needs three bytes.
    if (b0 == 0xE0) low = 0xA0;
    // ED 9F BF is U+D7FF, the last value before the surrogates.
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    // 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5 and up
    // would pass U+10FFFF.
    return {replacement_character, 1, false};
  }

  for (std::size_t i = 1; i < need; ++i) {
    // A missing or unexpected byte ends the ill-formed prefix before it.
    if (i >= avail) return {replacement_character, i, false};
    const bool ok = i == 1 ? continuation(p[i], low, high) : continuation(p[i]);
    // The offending byte is not consumed, so the next call starts on it: E2 82 followed by x gives
    // length 2, then x decodes normally.
    if (!ok) return {replacement_character, i, false};
    // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return {cp, need};
}

bool utf8_valid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII eight bytes at a time: protocol buffers check every string field they decode.
    if (i + 8 <= n) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p + i, 8);
      // The mask tests the top bit of all eight bytes, so byte order does not matter.
      if ((chunk & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  if (utf8_valid(text)) return std::string(text);
  std::string out;
  // U+FFFD takes three bytes, so replacing a single bad byte adds two; the spare eight cover four
  // of those.
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) {
    const Decoded d = decode_at(text, i);
    if (!d.valid)
      append_utf8(out, replacement_character);
    else
      out.append(text.substr(i, d.length));
    i += d.length;
  }
  return out;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) pos += decode_at(text, pos).length;
  return count;
}

void append_utf8(std::string& out, char32_t c) {
  // This comes before the length is chosen, so the replacement is written as three bytes, EF BF
  // BD.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = replacement_character;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_char_boundary(std::string_view text, std::size_t offset) {
  // The end is settled first because there is no byte to read there.
  if (offset == 0 || offset == text.size()) return true;
  if (offset > text.size()) return false;
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

}  // namespace platform::text
