/*
 * Pads a message body with 0x80 and zeros up to a block multiple and strips that again; session
 * versions below 2 are errors, and version 2 bodies pass through unpadded.
 */
#include "service/envelope/padding.hpp"

#include <algorithm>

namespace brenik {

std::expected<std::vector<std::uint8_t>, ServiceError> pad_message_body(std::uint32_t session_version,
                                                                        std::span<const std::uint8_t> body) {
  if (session_version < 2) return std::unexpected(ServiceError::padding_version(session_version));
  if (session_version == 2) return std::vector<std::uint8_t>(body.begin(), body.end());
  // Rounds up with room for the marker: kPaddingBlock - 1 bytes fill one block, kPaddingBlock
  // bytes take two.
  const std::size_t padded = kPaddingBlock * ((body.size() + 1 + kPaddingBlock - 1) / kPaddingBlock);
  std::vector<std::uint8_t> out(padded, 0);
  std::copy(body.begin(), body.end(), out.begin());
  out[body.size()] = 0x80;
  return out;
}

std::expected<std::size_t, ServiceError> unpadded_length(std::span<const std::uint8_t> plaintext) {
  // Scanning from the end stops at the marker, so zeros ending the body itself survive.
  std::size_t i = plaintext.size();
  while (i > 0 && plaintext[i - 1] == 0x00) --i;
  if (i == 0 || plaintext[i - 1] != 0x80) return std::unexpected(ServiceError::simple(ServiceErrorKind::Padding));
  return i - 1;
}

std::expected<void, ServiceError> strip_message_padding(std::vector<std::uint8_t>& plaintext,
                                                        std::optional<std::uint32_t> session_version) {
  // No version means padding is expected, as for versions above 2.
  if (session_version) {
    if (*session_version < 2) return std::unexpected(ServiceError::invalid_frame("unknown version"));
    if (*session_version == 2) return {};
  }
  auto length = unpadded_length(plaintext);
  if (!length) return std::unexpected(length.error());
  // Reached only once the marker is found, so a failure leaves `plaintext` unchanged.
  plaintext.resize(*length);
  return {};
}

}  // namespace brenik
