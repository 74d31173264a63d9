/*
 * Converts ranges by walking the body from its first byte with a byte counter and a UTF-16 counter
 * side by side, noting one counter where the other meets the wanted start and end. An offset
 * inside a character is stepped over and gives nothing.
 */
#include "service/proto/body_range_offsets.hpp"

#include <vector>

namespace brenik::proto {
namespace {

// Byte length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xf0) return 4;
  if (lead >= 0xe0) return 3;
  if (lead >= 0xc0) return 2;
  return 1;
}

// Walks the characters of `body`, calling `at(byte_offset, utf16_offset)` at every boundary,
// the end included; stops when `at` returns true.
template <class At>
void walk_boundaries(std::string_view body, At at) {
  std::size_t bytes = 0;
  std::uint64_t units = 0;
  while (true) {
    if (at(bytes, units)) return;
    if (bytes >= body.size()) return;
    std::size_t n = sequence_length(static_cast<unsigned char>(body[bytes]));
    // Keeps the walk inside the body when its last sequence is cut short; a lone final 0xf0 then
    // counts one unit, not two.
    if (bytes + n > body.size()) n = body.size() - bytes;
    units += n == 4 ? 2 : 1;
    bytes += n;
  }
}

}  // namespace

std::optional<ByteRange> utf16_range_to_bytes(std::string_view body, std::uint32_t start, std::uint32_t length) {
  // Widened before adding, as a 32-bit sum could wrap to a small end.
  std::uint64_t end = std::uint64_t{start} + length;
  std::optional<std::size_t> start_byte, end_byte;
  walk_boundaries(body, [&](std::size_t bytes, std::uint64_t units) {
    if (units == start) start_byte = bytes;
    if (units == end) end_byte = bytes;
    // Not ==, because a four-byte character moves units from 0 to 2, past an end of 1.
    return units >= end;
  });
  if (!start_byte || !end_byte) return std::nullopt;
  return ByteRange{*start_byte, *end_byte - *start_byte};
}

std::optional<Utf16Range> byte_range_to_utf16(std::string_view body, std::size_t offset, std::size_t length) {
  std::size_t end = offset + length;
  // The first test catches a sum that wrapped.
  if (end < offset || end > body.size()) return std::nullopt;
  std::optional<std::uint64_t> start_unit, end_unit;
  walk_boundaries(body, [&](std::size_t bytes, std::uint64_t units) {
    if (bytes == offset) start_unit = units;
    if (bytes == end) end_unit = units;
    return bytes >= end;
  });
  if (!start_unit || !end_unit || *end_unit > UINT32_MAX) return std::nullopt;
  return Utf16Range{static_cast<std::uint32_t>(*start_unit), static_cast<std::uint32_t>(*end_unit - *start_unit)};
}

}  // namespace brenik::proto
