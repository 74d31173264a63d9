/*
 * Builds requests, passes them to the socket's task and awaits the replies. A builder collects
 * verb, path, headers and body, and its send methods move the finished request into
 * websocket_request_send. From there send_on puts it on the socket's request channel together with
 * the sending half of a one-shot channel, then waits on the other half. Answers to pushed requests
 * are worked out separately, from the request alone.
 */
#include "service/websocket/request.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/log/log.hpp"

namespace brenik {

namespace rt = platform::runtime;
using rt::Task;

WebSocketRequest websocket_request_message_new(std::string_view method) {
  WebSocketRequest request;
  request.verb = std::string(method);
  return request;
}

WebSocketRequestBuilder http_request(const SignalWebSocket& socket, std::string_view method, std::string path) {
  // The span covers the building only; nothing is logged inside it here.
  platform::log::Span span("http_request", {{"method", platform::log::display(method)}, {"path", path}});
  WebSocketRequest request = websocket_request_message_new(method);
  // The span above reads path, so it may be moved only now.
  request.path = std::move(path);
  // The builder stores the address of socket, not a copy, so the handle must stay alive until
  // send() or send_json() has been called.
  return WebSocketRequestBuilder(socket, std::move(request));
}

WebSocketRequestBuilder& WebSocketRequestBuilder::header(std::string_view name, std::string_view value) & {
  std::string text;
  // The extra 1 is for the colon: "content-type" and "application/json" need 12 + 1 + 16 = 29
  // bytes.
  text.reserve(name.size() + 1 + value.size());
  text.append(name).append(":").append(value);
  request_.headers.push_back(std::move(text));
  return *this;
}

WebSocketRequestBuilder&& WebSocketRequestBuilder::header(std::string_view name, std::string_view value) && {
  // Inside the function *this is an lvalue, so this calls the & overload and does not recurse.
  header(name, value);
  return std::move(*this);
}

Task<std::expected<WebSocketResponse, ServiceError>> WebSocketRequestBuilder::send() && {
  // This is a plain function, not a coroutine: socket_ is read and the request moved out during
  // the call, so a temporary builder may be gone before the task is awaited.
  return websocket_request_send(*socket_, std::move(request_));
}

Task<std::expected<WebSocketResponse, ServiceError>> WebSocketRequestBuilder::send_json(std::string json) && {
  request_.body = std::vector<std::uint8_t>(json.begin(), json.end());
  header("content-type", "application/json");
  return websocket_request_send(*socket_, std::move(request_));
}

namespace {

// The operation owns its copy of the request channel's sending side and the request, so neither
// the handle nor a builder has to outlive it.
Task<std::expected<WebSocketResponse, ServiceError>> send_on(rt::Sender<OutgoingRequest> requests,
                                                             WebSocketRequest request) {
  using Result = std::expected<WebSocketResponse, ServiceError>;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [reply_sender, reply_receiver] = rt::oneshot<Result>(executor);
  // The reply slot travels with the request, so responses need no matching to callers here. The
  // send waits while the bounded channel is full.
  auto sending = requests.send(OutgoingRequest{std::move(request), std::move(reply_sender)});
  auto sent = co_await std::move(sending);
  if (!sent)
    co_return Result(std::unexpected(
        ServiceError::with_detail(ServiceErrorKind::WsClosing, "WebSocket closing while sending request")));
  auto receiving = reply_receiver.recv();
  auto reply = co_await std::move(receiving);
  // Empty means the slot was dropped unfilled. A filled slot holds an expected of its own, which
  // is passed on unchanged.
  if (!reply)
    co_return Result(std::unexpected(
        ServiceError::with_detail(ServiceErrorKind::WsClosing, "WebSocket closing while waiting for a response")));
  co_return std::move(*reply);
}

}  // namespace

Task<std::expected<WebSocketResponse, ServiceError>> websocket_request_send(const SignalWebSocket& socket,
                                                                            WebSocketRequest request) {
  // Both parameters of send_on are taken by value, so the channel's sender is copied before this
  // call returns.
  return send_on(socket.requests(), std::move(request));
}

WebSocketResponse server_request_answer(const WebSocketRequest& request) {
  // The comparison is exact: "/api/v1/message?x=1", a missing path or a missing verb all give 400.
  const bool recognised = request.verb && *request.verb == "PUT" && request.path &&
                          (*request.path == "/api/v1/message" || *request.path == "/api/v1/queue/empty");
  WebSocketResponse answer;
  // The id is copied as an optional, so a request without one gets an answer without one.
  answer.id = request.id;
  answer.status = recognised ? 200u : 400u;
  answer.message = recognised ? "OK" : "Unknown";
  return answer;
}

}  // namespace brenik
