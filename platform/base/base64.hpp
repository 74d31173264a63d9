#pragma once
// Standard Base64 (RFC 4648, "+/" alphabet): encoding with "=" padding and strict decoding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::base {

enum class Base64Padding : std::uint8_t {
  Required,  // the text is whole groups of four, the last padded with "=" as needed
  Optional,  // the padding may be left out; when present it must be exactly what is needed
};

// Why a text is not Base64. `offset` and `byte` name the offending symbol where there is one; for
// InvalidLength, `offset` is the number of symbols before the padding.
struct Base64Error {
  enum class Kind : std::uint8_t {
    InvalidByte,        // a byte outside the alphabet (or "=" before the end)
    InvalidLength,      // a length no encoding has
    InvalidPadding,     // missing, extra or misplaced "="
    InvalidLastSymbol,  // the last symbol carries bits that no byte uses (not canonical)
  };
  Kind kind = Kind::InvalidByte;
  std::size_t offset = 0;
  std::uint8_t byte = 0;

  // "invalid byte 0x2a at offset 3", "invalid length", "invalid padding",
  // "invalid last symbol 0x42 at offset 2"
  std::string text() const;
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Canonical input only: the bits of the last symbol that no byte uses must be zero.
std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                                    Base64Padding padding = Base64Padding::Required);

}  // namespace platform::base
