#pragma once
// The JSON forms of pre-keys: the status and bundle replies (read) and the three entities (read
// and written as members of upload bodies).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "service/http/response.hpp"

namespace brenik {

struct PreKeyStatus {
  std::uint32_t count = 0;
  std::uint32_t pq_count = 0;
};
struct PreKeyEntity {
  std::uint32_t key_id = 0;
  std::vector<std::uint8_t> public_key;
};
struct SignedPreKeyEntity {
  std::uint32_t key_id = 0;
  std::vector<std::uint8_t> public_key;
  std::vector<std::uint8_t> signature;
};
using KyberPreKeyEntity = SignedPreKeyEntity;
struct PreKeyResponseItem {
  std::uint8_t device_id = 0;
  std::uint32_t registration_id = 0;
  SignedPreKeyEntity signed_pre_key;
  std::optional<PreKeyEntity> pre_key;
  KyberPreKeyEntity pq_pre_key;
};
struct PreKeyResponse {
  std::vector<std::uint8_t> identity_key;
  std::vector<PreKeyResponseItem> devices;
};

std::expected<PreKeyStatus, std::string> pre_key_status_decode_text(std::string_view text);
std::expected<PreKeyResponse, std::string> pre_key_response_decode_text(std::string_view text);
// The bodies of accepted websocket replies; JsonDecodeError on any failure.
std::expected<PreKeyStatus, ServiceError> pre_key_status_decode(WebSocketResponse reply);
std::expected<PreKeyResponse, ServiceError> pre_key_response_decode(WebSocketResponse reply);

// Compact JSON: {"keyId":…,"publicKey":"…"} and with "signature" for the signed and Kyber keys.
std::string pre_key_entity_json(const PreKeyEntity& entity);
std::string signed_pre_key_entity_json(const SignedPreKeyEntity& entity);

}  // namespace brenik
