#pragma once
// The account manager: keeps the pre-keys of one account identity stocked and consistent on the
// service. It asks how many one-time keys the service still holds, has the service check its copy
// of the identity, signed and last-resort keys against a digest of the local ones, and when a
// refresh is due generates a batch (saved before anything is sent) and uploads it.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/task.hpp"
#include "platform/signal/stores.hpp"
#include "service/account/pre_keys.hpp"
#include "service/http/prekeys.hpp"
#include "service/http/response.hpp"

namespace brenik {

using WebSocketRequest = proto::WebSocketRequestMessage;

// Sends one request over the account's identified websocket and waits for the service's reply
// (transport failures as ServiceError; statuses are left to the caller).
using WebSocketSender =
    std::function<platform::runtime::Task<std::expected<WebSocketResponse, ServiceError>>(WebSocketRequest)>;

struct AccountManager {
  ServiceClient push_service;
  WebSocketSender websocket;
};

// "ACI" or "PNI".
std::string_view service_id_kind_text(ServiceIdKind kind);

// The one-time keys a refresh makes of each kind, and the least the service must hold.
inline constexpr std::uint32_t pre_key_refresh_count = 100;
inline constexpr std::uint32_t pre_key_minimum = 10;

// SHA-256 over the identity key (33 bytes), the signed pre-key's id (8 bytes big-endian) and key
// (33 bytes), the last-resort Kyber key's id (8 bytes) and key (1569 bytes).
std::array<std::uint8_t, 32> pre_key_check_digest(const platform::signal::PublicKey& identity_key,
                                                  std::uint32_t signed_pre_key_id,
                                                  const platform::signal::PublicKey& signed_pre_key,
                                                  std::uint32_t kyber_pre_key_id,
                                                  const platform::signal::KemPublicKey& kyber_pre_key);
// {"identityType":"ACI","digest":"<Base64>"}.
std::string pre_key_check_json(ServiceIdKind kind, const std::array<std::uint8_t, 32>& digest);

// The body of PUT /v2/keys: one-time keys, signed key, identity key, the last-resort key when
// there is one (left out otherwise), one-time Kyber keys.
struct PreKeyUpload {
  std::vector<PreKeyEntity> pre_keys;
  SignedPreKeyEntity signed_pre_key;
  std::vector<std::uint8_t> identity_key;
  std::optional<KyberPreKeyEntity> pq_last_resort_key;
  std::vector<KyberPreKeyEntity> pq_pre_keys;
};
std::string pre_key_upload_json(const PreKeyUpload& upload);

// GET /v2/keys?identity=<kind>.
platform::runtime::Task<std::expected<PreKeyStatus, ServiceError>> get_pre_key_status(const AccountManager& manager,
                                                                                      ServiceIdKind kind);

// True when the service holds the same keys as the store, false when it does not (409) or when
// the store has no signed or no last-resort key to compare.
platform::runtime::Task<std::expected<bool, ServiceError>> check_pre_keys(const AccountManager& manager,
                                                                          platform::signal::AccountKeyStore& store,
                                                                          ServiceIdKind kind);

// Refreshes the identity's pre-keys when the service runs short or its copy differs. A refresh
// that follows a failed check is checked again once after the upload; a second mismatch is an
// ERROR in the log, never another refresh.
platform::runtime::Task<std::expected<void, ServiceError>> update_pre_key_bundle(
    const AccountManager& manager, platform::signal::AccountKeyStore& store, ServiceIdKind kind,
    bool use_last_resort_key);

}  // namespace brenik
