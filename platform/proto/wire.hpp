#pragma once
// Wire-format basics shared by the reader, the writer and the generated code.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::proto {

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

// The name a wire type is shown by in decode errors ("Varint", "LengthDelimited", ...).
std::string_view wire_type_name(WireType type);

// Number of bytes the varint of v takes (1 to 10).
constexpr std::size_t varint_len(std::uint64_t v) {
  return (9 * (63 - static_cast<std::size_t>(std::countl_zero(v | 1))) + 73) / 64;
}

constexpr std::size_t key_len(std::uint32_t field) { return varint_len(std::uint64_t{field} << 3); }

constexpr std::uint32_t zigzag32(std::int32_t v) {
  return (static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31);
}
constexpr std::uint64_t zigzag64(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
constexpr std::int32_t unzigzag32(std::uint32_t v) { return static_cast<std::int32_t>((v >> 1) ^ (~(v & 1) + 1)); }
constexpr std::int64_t unzigzag64(std::uint64_t v) { return static_cast<std::int64_t>((v >> 1) ^ (~(v & 1) + 1)); }

}  // namespace platform::proto
