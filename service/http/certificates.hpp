#pragma once
// The sender-certificate, group-credential and username-hash replies.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "service/http/response.hpp"

namespace brenik {

// One day's group credential: Base64 text of the credential response, and the day it is for.
struct TemporalCredential {
  std::string credential;
  std::uint64_t redemption_time = 0;
};

std::expected<std::vector<std::uint8_t>, std::string> sender_certificate_decode_text(std::string_view text);
std::expected<std::vector<TemporalCredential>, std::string> credential_response_decode_text(std::string_view text);
std::expected<std::string, std::string> username_hash_response_decode_text(std::string_view text);

std::expected<std::vector<std::uint8_t>, ServiceError> sender_certificate_decode(WebSocketResponse reply);
std::expected<std::string, ServiceError> username_hash_response_decode(WebSocketResponse reply);
// The account that owns a username: a plain ACI UUID text; anything else (a PNI) is InvalidAddressType.
std::expected<std::string, ServiceError> username_owner_aci(const std::string& uuid_text);

}  // namespace brenik
