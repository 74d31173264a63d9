#include "main/system/base64.hpp"

#include <cstdint>

#include "platform/base/base64.hpp"

namespace ovla::system {

std::string base64_encode(std::string_view bytes) { return platform::base::base64_encode(bytes); }

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  using Kind = platform::base::Base64Error::Kind;
  if (text.size() % 4 != 0) return std::unexpected("invalid length");
  auto decoded = platform::base::base64_decode(text);
  if (decoded) return std::string(decoded->begin(), decoded->end());
  const auto& error = decoded.error();
  // "=" is padding only in the last two places of the text; anywhere else it is a byte outside the
  // alphabet. Every other fault (padding followed by a symbol, data in the padded bits) is padding.
  const bool stray_equals =
      error.kind == Kind::InvalidPadding && (error.offset + 4 < text.size() || error.offset % 4 < 2);
  if (error.kind == Kind::InvalidByte || stray_equals) {
    const auto byte = static_cast<std::uint8_t>(text[error.offset]);
    return std::unexpected(platform::base::Base64Error{Kind::InvalidByte, error.offset, byte}.text());
  }
  return std::unexpected("invalid padding");
}

}  // namespace ovla::system
