#pragma once
// Byte strings as the library passes them around, and the comparisons secrets need.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace platform::signal {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Compares in time that depends only on the lengths, never on where the contents differ.
bool constant_time_equal(ByteView a, ByteView b);

// Overwrites memory that held a secret; the compiler may not drop the writes.
void secure_wipe(std::span<std::uint8_t> bytes);

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  Bytes out;
  out.reserve(n);
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace platform::signal
