/*
 * Sends each request over one of two websockets chosen by the caller's SenderSocket: Identified
 * takes the identified one, and any other value the unidentified one.
 */
#include "service/sender/websocket_transport.hpp"

#include "service/websocket/request.hpp"

namespace brenik {

platform::runtime::Task<std::expected<WebSocketResponse, ServiceError>> WebSocketSenderTransport::send(
    SenderSocket socket, proto::WebSocketRequestMessage request) {
  const SignalWebSocket& chosen = socket == SenderSocket::Identified ? identified_ : unidentified_;
  auto sending = websocket_request_send(chosen, std::move(request));
  co_return co_await std::move(sending);
}

}  // namespace brenik
