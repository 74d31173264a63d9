#pragma once
// Typed calls over a websocket: send, map the status (service_status_to_error), decode the JSON
// body. The reply bodies of the profile, sender certificate and pre-key calls are read by the
// decoders of service/http (profile.hpp, certificates.hpp, prekeys.hpp).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/runtime/task.hpp"
#include "service/config/error.hpp"
#include "service/http/profile.hpp"
#include "service/ids/ids.hpp"
#include "service/websocket/socket.hpp"

namespace brenik {

// GET "/v1/profile/<aci>", or with a profile key "/v1/profile/<aci>/<version>" (the key's version,
// 64 lower-case hexadecimal digits). A status outside 200, 201, 202, 204 is the mapping's error
// (404: NotFoundError); a body that does not decode is JsonDecodeError.
platform::runtime::Task<std::expected<SignalServiceProfile, ServiceError>> profile_fetch_ws(
    const SignalWebSocket& socket, Uuid aci, std::optional<std::array<std::uint8_t, 32>> profile_key);

// The path profile_fetch_ws requests.
std::string profile_path(const Uuid& aci, const std::optional<std::array<std::uint8_t, 32>>& profile_key);

// The reply of a message send: {"needsSync": bool}, the key required.
struct SendMessageResponse {
  bool needs_sync = false;
};
std::expected<SendMessageResponse, std::string> send_message_response_decode_text(std::string_view text);
std::expected<SendMessageResponse, ServiceError> send_message_response_decode(WebSocketResponse reply);

}  // namespace brenik
