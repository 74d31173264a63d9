#pragma once
// Hexadecimal digits: lower-case encoding and strict decoding (either case).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::base {

inline constexpr char hex_digits[] = "0123456789abcdef";

// The value of one hex digit of either case; -1 for any other byte.
int hex_value(char c);

// Appends the two lower-case digits of `byte`.
inline void hex_append(std::string& out, std::uint8_t byte) {
  out.push_back(hex_digits[byte >> 4]);
  out.push_back(hex_digits[byte & 0x0f]);
}

// Two lower-case digits per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

// Exactly two digits per byte of `out`; false (and `out` unspecified) for anything else.
bool hex_decode_into(std::string_view digits, std::span<std::uint8_t> out);

// An even number of digits; nothing for anything else.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view digits);

// Exactly 2 * N digits.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> hex_decode_array(std::string_view digits) {
  std::array<std::uint8_t, N> out{};
  if (!hex_decode_into(digits, out)) return std::nullopt;
  return out;
}

}  // namespace platform::base
