/*
 * Fetches profiles over a websocket and decodes the JSON reply to a sent message. A profile fetch
 * builds its path, sends a GET, turns a failing status into an error and only then decodes the
 * body. The decoder for sent messages does not look at the status and leaves that to its caller.
 */
#include "service/websocket/calls.hpp"

#include <fmt/format.h>

#include "platform/signal/zkgroup/profile_key.hpp"
#include "service/http/json.hpp"
#include "service/http/response.hpp"
#include "service/websocket/request.hpp"

namespace brenik {

using platform::runtime::Task;

// With a profile key the path gains a version derived from the key and the aci; the key itself is
// not in it.
std::string profile_path(const Uuid& aci, const std::optional<std::array<std::uint8_t, 32>>& profile_key) {
  std::string path = "/v1/profile/" + uuid_text(aci);
  if (profile_key) path += "/" + platform::signal::zkgroup::profile_key_version(*profile_key, aci);
  return path;
}

namespace {

Task<std::expected<SignalServiceProfile, ServiceError>> fetch_profile(
    Task<std::expected<WebSocketResponse, ServiceError>> call) {
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto accepted = service_status_to_error(std::move(*reply));
  if (!accepted) co_return std::unexpected(std::move(accepted.error()));
  co_return signal_service_profile_decode(std::move(*accepted));
}

}  // namespace

Task<std::expected<SignalServiceProfile, ServiceError>> profile_fetch_ws(
    const SignalWebSocket& socket, Uuid aci, std::optional<std::array<std::uint8_t, 32>> profile_key) {
  return fetch_profile(http_request(socket, "GET", profile_path(aci, profile_key)).send());
}

std::expected<SendMessageResponse, std::string> send_message_response_decode_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<const json::Json*> values;
  if (auto r = json::record(*parsed, "SendMessageResponse", {"needsSync"}, values); !r)
    return std::unexpected(r.error());
  // A null entry means that the object had no such field, so this test must come before the type
  // check.
  if (!values[0]) return std::unexpected(std::string("missing field `needsSync`"));
  if (!values[0]->is_boolean())
    return std::unexpected(fmt::format("invalid type: {}, expected a boolean for `needsSync`", values[0]->type_name()));
  return SendMessageResponse{values[0]->get<bool>()};
}

std::expected<SendMessageResponse, ServiceError> send_message_response_decode(WebSocketResponse reply) {
  std::string_view body;
  // A reply without a body goes to the parser as empty text instead of through a missing pointer.
  if (reply.body) body = std::string_view(reinterpret_cast<const char*>(reply.body->data()), reply.body->size());
  auto decoded = send_message_response_decode_text(body);
  if (!decoded) return std::unexpected(ServiceError::json_decode(decoded.error()));
  return *decoded;
}

}  // namespace brenik
