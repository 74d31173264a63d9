#pragma once
// The sender's requests over the service's websockets: identified sends and pre-key fetches over
// the socket opened with the account's credentials, sealed-sender sends over the one without.

#include "service/sender/sender.hpp"
#include "service/websocket/socket.hpp"

namespace brenik {

class WebSocketSenderTransport final : public SenderTransport {
 public:
  WebSocketSenderTransport(SignalWebSocket identified, SignalWebSocket unidentified)
      : identified_(std::move(identified)), unidentified_(std::move(unidentified)) {}

  platform::runtime::Task<std::expected<WebSocketResponse, ServiceError>> send(
      SenderSocket socket, proto::WebSocketRequestMessage request) override;

 private:
  SignalWebSocket identified_;
  SignalWebSocket unidentified_;
};

}  // namespace brenik
