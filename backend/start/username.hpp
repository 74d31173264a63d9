#pragma once
// Finding the account behind a public username (nickname "." discriminator): the username is
// parsed and hashed here, and only its hash is sent to the service, over the unidentified socket.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client-store/ids.hpp"
#include "client/error.hpp"
#include "client/manager.hpp"
#include "platform/runtime/task.hpp"
#include "service/http/response.hpp"

namespace ovla::backend {

// The hash's text in the request path: URL-safe Base64 without padding (43 characters).
std::string username_hash_path(std::string_view username_hash_b64url);

// What a reply to GET /v1/accounts/username_hash/… means: the account's ACI, none for 404, or the
// client manager's error ("brenik error: " and the service's text).
std::expected<std::optional<quarnet::Uuid>, quarnet::ClientManagerError> username_reply_read(
    brenik::WebSocketResponse reply);

// The ACI of the account that holds `username`, none when the service knows no such username.
// Errors: InvalidUsername (no request made), the unidentified socket's error, ServiceError.
platform::runtime::Task<std::expected<std::optional<quarnet::Uuid>, quarnet::ClientManagerError>>
manager_lookup_username(quarnet::ClientManager manager, std::string username);

}  // namespace ovla::backend
