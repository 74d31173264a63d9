#pragma once
// The status mapping of the service's replies, HTTP or websocket: success hands the reply back,
// every other status becomes one ServiceError. Also the pieces it needs: header lookup, the
// "retry-after" value, the body as text and the JSON of error bodies.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "service/config/error.hpp"
#include "service/http/client.hpp"
#include "service/http/http_client.hpp"
#include "service/http/json.hpp"
#include "service/proto/websocket.pb.hpp"

namespace brenik {

using WebSocketResponse = proto::WebSocketResponseMessage;

// The JSON body of a 423 reply.
struct RegistrationLockFailure {
  std::optional<std::uint32_t> length;
  std::optional<std::uint64_t> time_remaining;
  std::optional<AuthCredentials> svr1_credentials;
  std::optional<AuthCredentials> svr2_credentials;
  std::string debug() const;
};
std::expected<RegistrationLockFailure, std::string> registration_lock_failure_decode(std::string_view text);
std::expected<AuthCredentials, std::string> auth_credentials_decode(const json::Json& value);

// A "retry-after" value: a signed decimal number of seconds; WARN and nothing when it does not parse.
std::optional<RetryDuration> retry_after_parse(std::string_view text);

// The first value of a header (case-insensitive) when it is visible ASCII or tab; WARN otherwise.
std::optional<std::string> header_value_to_string(const HttpResponse& response, std::string_view name);
// The value of the first "name: value" line whose trimmed name matches (ASCII case ignored).
std::optional<std::string> websocket_header_value(const WebSocketResponse& response, std::string_view name);

// Bytes as text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);
std::string websocket_body_text(const WebSocketResponse& response);
// The body's bytes as they are; empty without a body.
std::string_view websocket_body_bytes(const WebSocketResponse& response);

// The status of a websocket reply: absent, or outside 100..999 in its low 16 bits, counts as 200.
std::uint16_t websocket_status(const WebSocketResponse& response);

// The general table.
std::expected<HttpResponse, ServiceError> service_status_to_error(HttpResponse response);
std::expected<WebSocketResponse, ServiceError> service_status_to_error(WebSocketResponse response);

// A caller's handler first: its error is the result; a reply it passes on meets the general table.
template <class Response, class Handler>
std::expected<Response, ServiceError> service_status_to_error_with(Response response, Handler&& handler) {
  std::expected<Response, ServiceError> handled = handler(std::move(response));
  if (!handled) return std::unexpected(std::move(handled.error()));
  return service_status_to_error(std::move(*handled));
}

// Decodes an error body as T with `decode`; a body that does not decode becomes
// UnhandledResponseCode with the status and the text (after an ERROR event).
std::expected<RegistrationLockFailure, ServiceError> error_body_registration_lock(std::uint16_t status,
                                                                                  std::string text);

// The DEBUG event of a status without a row.
void unhandled_response_log(std::uint16_t status, std::string_view body);

}  // namespace brenik
