#include "platform/base/uuid.hpp"

#include "platform/base/hex.hpp"

namespace platform::base {

namespace {

constexpr bool hyphen_slot(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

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
  random[6] = static_cast<std::uint8_t>((random[6] & 0x0F) | 0x40);
  random[8] = static_cast<std::uint8_t>((random[8] & 0x3F) | 0x80);
  return random;
}

std::string uuid_text(std::span<const std::uint8_t, 16> bytes) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    hex_append(out, bytes[i]);
  }
  return out;
}

std::optional<UuidBytes> uuid_parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  UuidBytes out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (hyphen_slot(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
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
    case 45:
      if (!ascii_iprefix(text, "urn:uuid:")) return std::nullopt;
      return uuid_parse_hyphenated(text.substr(9));
    default: return std::nullopt;
  }
}

}  // namespace platform::base
