#pragma once
// Body ranges count UTF-16 code units of the body (a character above U+FFFF counts two); the rest
// of the system holds byte offsets into the UTF-8 body. These map one to the other.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brenik::proto {

struct ByteRange {
  std::size_t offset;
  std::size_t length;
  bool operator==(const ByteRange&) const = default;
};

struct Utf16Range {
  std::uint32_t start;
  std::uint32_t length;
  bool operator==(const Utf16Range&) const = default;
};

// Nothing when the start or the end does not fall on a character boundary within the body.
std::optional<ByteRange> utf16_range_to_bytes(std::string_view body, std::uint32_t start, std::uint32_t length);
std::optional<Utf16Range> byte_range_to_utf16(std::string_view body, std::size_t offset, std::size_t length);

}  // namespace brenik::proto
