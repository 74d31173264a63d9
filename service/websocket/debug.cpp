/*
 * Renders websocket frames as single strings for logging, working from the outside in: a message
 * renders its request or response, and both of those render their fields through the same small
 * helpers. Absent protobuf fields print as None and present ones as Some(...), so an unset field
 * can be told from an empty one. Header text goes through a name test before it is copied out,
 * which keeps the values of sensitive headers out of the result.
 */
#include "service/websocket/debug.hpp"

#include <algorithm>
#include <cctype>

#include "platform/base/head.hpp"
#include "service/config/error.hpp"

namespace brenik {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

template <class T>
std::string optional_number(const std::optional<T>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : std::string("None");
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? "Some(" + platform::base::debug_quoted_head(*value) + ")" : std::string("None");
}

std::string body_text(const std::optional<std::vector<std::uint8_t>>& body) {
  return body ? "Some(" + std::to_string(body->size()) + " bytes)" : std::string("None");
}

}  // namespace

bool websocket_header_sensitive(std::string_view name) {
  const std::string n = lower(name);
  // The match is by substring, so "Authorization" is caught by "auth", and a harmless name such as
  // "X-Keyboard" is redacted too because it contains "key".
  for (std::string_view word : {"auth", "key", "token", "password", "credential", "cookie"})
    if (n.find(word) != std::string::npos) return true;
  return false;
}

std::string websocket_headers_log_text(const std::vector<std::string>& headers) {
  return platform::base::list_head(headers, [](const std::string& header) {
    const auto colon = header.find(':');
    // Without a colon, substr(0, npos) makes the whole header the name.
    const std::string_view name = std::string_view(header).substr(0, colon);
    if (colon != std::string::npos && websocket_header_sensitive(name))
      return platform::base::debug_quoted_head(std::string(name) + ":[redacted]");
    // With no colon there is no telling name from value, so the whole text is replaced.
    if (colon == std::string::npos && websocket_header_sensitive(name)) return debug_quoted("[redacted]");
    return platform::base::debug_quoted_head(header);
  });
}

std::string websocket_response_debug(const proto::WebSocketResponseMessage& response) {
  return "WebSocketResponseMessage { id: " + optional_number(response.id) +
         ", status: " + optional_number(response.status) + ", message: " + optional_text(response.message) +
         ", headers: " + websocket_headers_log_text(response.headers) + ", body: " + body_text(response.body) + " }";
}

std::string websocket_request_debug(const proto::WebSocketRequestMessage& request) {
  return "WebSocketRequestMessage { verb: " + optional_text(request.verb) + ", path: " + optional_text(request.path) +
         ", body: " + body_text(request.body) + ", headers: " + websocket_headers_log_text(request.headers) +
         ", id: " + optional_number(request.id) + " }";
}

std::string websocket_message_debug(const proto::WebSocketMessage& message) {
  std::string type = "None";
  if (message.type) {
    auto name = proto::WebSocketMessage::Type::name(*message.type);
    // An enum number that has no name is printed as the number itself.
    type = "Some(" + (name ? std::string(*name) : std::to_string(*message.type)) + ")";
  }
  return "WebSocketMessage { type: " + type +
         ", request: " + (message.request ? "Some(" + websocket_request_debug(*message.request) + ")" : "None") +
         ", response: " + (message.response ? "Some(" + websocket_response_debug(*message.response) + ")" : "None") +
         " }";
}

}  // namespace brenik
