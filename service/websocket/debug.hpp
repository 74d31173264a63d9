#pragma once
// Renderings of websocket frames for the log. Header values that carry credentials or access keys
// are never shown, and bodies appear only as their length; texts and the header list show their
// heads (platform/base/head.hpp), as a frame may be megabytes long.

#include <string>
#include <vector>

#include "service/proto/websocket.pb.hpp"

namespace brenik {

// True for a header whose value is a secret (Authorization, Unidentified-Access-Key, anything
// naming a key, token, password, credential, cookie or auth), compared without case.
bool websocket_header_sensitive(std::string_view name);

// ["content-type:application/json", "unidentified-access-key:[redacted]"]
std::string websocket_headers_log_text(const std::vector<std::string>& headers);

// WebSocketResponseMessage { id: Some(7), status: Some(200), message: Some("OK"), headers: [...],
// body: Some(12 bytes) }
std::string websocket_response_debug(const proto::WebSocketResponseMessage& response);
std::string websocket_request_debug(const proto::WebSocketRequestMessage& request);
// WebSocketMessage { type: Some(Request), request: …, response: None }
std::string websocket_message_debug(const proto::WebSocketMessage& message);

}  // namespace brenik
