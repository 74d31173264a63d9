/*
 * Turns 16-byte UUIDs into text and back, and marks random bytes as version 4. When parsing, the
 * length alone picks the form; braces or a prefix are checked and cut off, and the rest goes to
 * the hyphenated parser. Malformed text gives an empty optional.
 */
#include "platform/base/uuid.hpp"

#include <array>

#include "platform/base/hex.hpp"

namespace platform::base {

namespace {

// Only `text` is lowered, so a capital in `lower_prefix` would never match.
bool ascii_iprefix(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

UuidBytes uuid_v4_from_random(UuidBytes random) {
  // The high half of byte 6 becomes 4 (0xAB turns into 0x4B), and the top two bits of byte 8
  // become binary 10 (0xFF turns into 0xBF).
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);
  return random;
}

std::string uuid_text(std::span<const std::uint8_t, 16> bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before these bytes, giving 32 digits and 4 hyphens, the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    hex_append(out, bytes[i]);
  }
  return out;
}

std::optional<UuidBytes> uuid_parse_hyphenated(std::string_view text) {
  // Where each byte's two digits start, around the hyphens at 8, 13, 18 and 23: a fixed layout
  // read without branching per character (ids are parsed by the thousand for the conversation list).
  static constexpr std::array<std::uint8_t, 16> digits_at = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
    return std::nullopt;
  }
  UuidBytes out{};
  int any_bad = 0;  // negative once any digit is not one
  for (std::size_t n = 0; n < out.size(); ++n) {
    const int hi = hex_value(text[digits_at[n]]);
    const int lo = hex_value(text[digits_at[n] + 1]);
    // A negative value keeps its sign bit through every OR, so one test after the loop covers all
    // 32 digits.
    any_bad |= hi | lo;
    out[n] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  if (any_bad < 0) return std::nullopt;
  return out;
}

std::optional<UuidBytes> uuid_parse_any(std::string_view text) {
  switch (text.size()) {
    case 32: {
      UuidBytes out{};
      if (!hex_decode_into(text, out)) return std::nullopt;
      return out;
    }
    case 36: return uuid_parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return uuid_parse_hyphenated(text.substr(1, 36));
    // The prefix takes 9 characters and the hyphenated form 36.
    case 45:
      if (!ascii_iprefix(text, "urn:uuid:")) return std::nullopt;
      return uuid_parse_hyphenated(text.substr(9));
    default: return std::nullopt;
  }
}

}  // namespace platform::base
