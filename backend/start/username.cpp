/*
 * Resolves a username to an account id in one request and response. The lookup coroutine turns the
 * parsed name's hash into URL-safe text, puts it in the path of a GET and awaits the reply,
 * stopping at the first step that fails. A separate function without I/O then interprets the
 * reply, so status and body handling don't depend on a live socket.
 */
#include "backend/start/username.hpp"

#include "client/error.hpp"
#include "platform/base/base64.hpp"
#include "platform/log/log.hpp"
#include "platform/signal/zkgroup/username.hpp"
#include "service/http/certificates.hpp"
#include "service/ids/ids.hpp"
#include "service/websocket/request.hpp"

namespace ovla::backend {
namespace rt = platform::runtime;
using quarnet::ClientManagerError;

namespace {

// Swaps the two Base64 characters that have a meaning in URLs and drops the padding: bytes FB FF
// encode as "+/8=" and leave as "-_8". Empty input gives an empty string.
std::string base64_url_unpadded(std::span<const std::uint8_t> bytes) {
  std::string text = platform::base::base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return text;
}

}  // namespace

std::string username_hash_path(std::string_view username_hash_b64url) {
  return "/v1/accounts/username_hash/" + std::string(username_hash_b64url);
}

std::expected<std::optional<quarnet::Uuid>, ClientManagerError> username_reply_read(brenik::WebSocketResponse reply) {
  // Tested ahead of the general status check, so an unknown username is a success holding an empty
  // optional, not an error. A reply without a status falls through to that check.
  if (reply.status && *reply.status == 404) {
    OVLA_DEBUG("brenik::websocket::usernames", "username not found");
    return std::optional<quarnet::Uuid>{};
  }
  auto accepted = brenik::service_status_to_error(std::move(reply));
  if (!accepted) return std::unexpected(quarnet::manager_error_from_service(accepted.error()));
  auto uuid = brenik::username_hash_response_decode(std::move(*accepted));
  if (!uuid) return std::unexpected(quarnet::manager_error_from_service(uuid.error()));
  auto id = brenik::ServiceId::parse(*uuid);
  // An id that doesn't parse and one of another kind end in the same error; past here the kind is
  // known, so the bare UUID is enough.
  if (!id || id->kind != brenik::ServiceIdKind::Aci) {
    return std::unexpected(
        quarnet::manager_error_from_service(brenik::ServiceError::invalid_address_type(brenik::ServiceIdKind::Aci)));
  }
  return std::optional<quarnet::Uuid>(id->uuid);
}

rt::Task<std::expected<std::optional<quarnet::Uuid>, ClientManagerError>> manager_lookup_username(
    quarnet::ClientManager manager, std::string username) {
  auto parsed = platform::signal::zkgroup::Username::parse(username);
  if (!parsed)
    co_return std::unexpected(
        ClientManagerError::wrapping(ClientManagerError::Kind::InvalidUsername, parsed.error().reason));
  const auto hash = parsed->hash();
  auto opening = manager.unidentified_websocket();
  auto socket = co_await std::move(opening);
  if (!socket) co_return std::unexpected(socket.error());
  auto request = brenik::http_request(*socket, "GET", username_hash_path(base64_url_unpadded(hash))).send();
  auto reply = co_await std::move(request);
  if (!reply) co_return std::unexpected(quarnet::manager_error_from_service(reply.error()));
  co_return username_reply_read(std::move(*reply));
}

}  // namespace ovla::backend
