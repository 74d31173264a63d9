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

namespace detail {
// Each byte's digit value, -1 for bytes that are not digits: one load per digit where UUIDs and
// ids are read by the thousand (the conversation list).
inline constexpr auto hex_values = [] {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<std::int8_t>(10 + i);
    table['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return table;
}();
}  // namespace detail

// The value of one hex digit of either case; -1 for any other byte.
inline int hex_value(char c) { return detail::hex_values[static_cast<unsigned char>(c)]; }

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
