/*
 * Turns bytes into hex digits and back, with hex_decode_into doing the work for hex_decode.
 */
#include "platform/base/hex.hpp"

namespace platform::base {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) hex_append(out, b);
  return out;
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) hex_append(out, static_cast<std::uint8_t>(c));
  return out;
}

bool hex_decode_into(std::string_view digits, std::span<std::uint8_t> out) {
  // Checked first, so the indexing below stays inside `digits`; no digits fit an empty `out`.
  if (digits.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    // The pairs before a bad digit are already in `out` by now.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view digits) {
  // Refuses an odd length before allocating.
  if (digits.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(digits.size() / 2);
  if (!hex_decode_into(digits, out)) return std::nullopt;
  return out;
}

}  // namespace platform::base
