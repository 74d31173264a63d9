/*
 * Converts hex text and other byte ranges to Bytes for use in tests.
 */
#pragma once
// Helpers shared by the library's tests.

#include <string_view>

#include "platform/signal/bytes.hpp"

namespace platform::signal::test {

inline Bytes from_hex(std::string_view text) {
  Bytes out;
  // OR with 0x20 folds upper case to lower, so 'A' and 'a' both give 10.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    if (text[i] == ' ') {
      // Together with the loop's += 2 this advances by one character, past the space.
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  }
  return out;
}

template <typename T>
Bytes to_vec(const T& bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace platform::signal::test
