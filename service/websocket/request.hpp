#pragma once
// Requests over a websocket: build one from a method and a path, add headers or a JSON body, send
// it to the socket's task and await the matching response, whatever its status (the typed call
// maps the status and decodes the body). Also the answer to a request the service pushes.
//
//   auto reply = co_await http_request(socket, "GET", "/v2/keys?identity=aci").send();
//   if (!reply) return std::unexpected(reply.error());          // WsClosing when the socket ended
//   auto accepted = service_status_to_error(std::move(*reply));

#include <expected>
#include <string>
#include <string_view>

#include "platform/runtime/task.hpp"
#include "service/config/error.hpp"
#include "service/websocket/socket.hpp"

namespace brenik {

// A request with the method's text as its verb ("GET", "PUT", … or an extension method's own
// text) and every other field empty.
WebSocketRequest websocket_request_message_new(std::string_view method);

class WebSocketRequestBuilder {
 public:
  WebSocketRequestBuilder(const SignalWebSocket& socket, WebSocketRequest request)
      : socket_(&socket), request_(std::move(request)) {}

  // Appends "name:value" to the headers (never replacing one).
  WebSocketRequestBuilder& header(std::string_view name, std::string_view value) &;
  WebSocketRequestBuilder&& header(std::string_view name, std::string_view value) &&;

  // Sends the request as it stands.
  platform::runtime::Task<std::expected<WebSocketResponse, ServiceError>> send() &&;
  // Sends with `json` (compact JSON text the caller wrote) as the body and "content-type:
  // application/json" appended to the headers.
  platform::runtime::Task<std::expected<WebSocketResponse, ServiceError>> send_json(std::string json) &&;

  const WebSocketRequest& request() const { return request_; }

 private:
  const SignalWebSocket* socket_;
  WebSocketRequest request_;
};

// Starts a request on the socket: the verb of the method, the path as given (query included,
// nothing escaped), no body, no headers, no id (the task assigns it). Inside the INFO span
// "http_request" with the method and the path.
WebSocketRequestBuilder http_request(const SignalWebSocket& socket, std::string_view method, std::string path);

// Hands the request to the socket's task and waits for its response. The operation keeps what it
// needs: the handle (and a builder) may go as soon as the call has returned the task. WsClosing "WebSocket closing
// while sending request" when the task has ended, "WebSocket closing while waiting for a response"
// when it ends before the response came. No time limit: a caller that wants one wraps the call.
platform::runtime::Task<std::expected<WebSocketResponse, ServiceError>> websocket_request_send(
    const SignalWebSocket& socket, WebSocketRequest request);

// The answer to a request the service pushed: 200 "OK" for PUT "/api/v1/message" and PUT
// "/api/v1/queue/empty" (byte for byte), 400 "Unknown" for anything else; the request's id, no
// headers, no body.
WebSocketResponse server_request_answer(const WebSocketRequest& request);

}  // namespace brenik
