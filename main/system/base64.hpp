#pragma once
// Standard Base64 with "=" padding, as the terminal protocols use it.

#include <expected>
#include <string>
#include <string_view>

namespace ovla::system {

std::string base64_encode(std::string_view bytes);
// Strict decoding: the length a multiple of 4, padding only at the end and canonical (unused bits
// zero). Errors: "invalid length", "invalid byte 0x.. at offset n", "invalid padding".
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace ovla::system
