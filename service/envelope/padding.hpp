#pragma once
// Message padding: every plaintext sent to a device is padded to a multiple of 160 bytes (a 0x80
// terminator, then zero bytes) so that the ciphertext length shows only a coarse size; every
// decrypted plaintext has its padding removed before its Content is decoded. Sessions of version 2
// carry no padding; versions 0 and 1 are refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "service/config/error.hpp"

namespace brenik {

inline constexpr std::size_t kPaddingBlock = 160;

// The padded plaintext of `body` for a session of `session_version`: the body itself for version
// 2; for 3 and later the body, 0x80 and zero bytes up to the next multiple of 160 above its length.
// Version 0 or 1: PaddingVersion.
std::expected<std::vector<std::uint8_t>, ServiceError> pad_message_body(std::uint32_t session_version,
                                                                        std::span<const std::uint8_t> body);

// Shortens `plaintext` in place to its body. With a version, 0 or 1 is InvalidFrame "unknown
// version" and 2 leaves the plaintext as it is; without one (sealed sender, plaintext content) the
// padding is always removed. Empty, all-zero, or a last non-zero byte other than 0x80: Padding.
std::expected<void, ServiceError> strip_message_padding(std::vector<std::uint8_t>& plaintext,
                                                        std::optional<std::uint32_t> session_version);

// The same rule on a view: the length of the body inside `plaintext`, or the Padding error.
std::expected<std::size_t, ServiceError> unpadded_length(std::span<const std::uint8_t> plaintext);

}  // namespace brenik
