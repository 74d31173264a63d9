#pragma once
// The message pipe: the consumer of the identified socket's pushed requests. Each PUT
// "/api/v1/message" becomes an Envelope item, PUT "/api/v1/queue/empty" the QueueEmpty marker,
// anything else is answered 400 "Unknown" and skipped.
//
// Nothing the service delivers is lost: an Envelope item carries its acknowledgement, and the 200
// "OK" goes back to the service only when the consumer calls `acknowledge()` after it has processed
// (decrypted and saved) the envelope. A consumer that fails drops the acknowledgement unsent; the
// service then keeps the message and delivers it again on the next socket.
//
//   MessagePipe pipe(socket);
//   while (auto item = co_await pipe.next()) {
//     if (!*item) { log((*item).error()); continue; }           // errors never end the pipe
//     if (auto* e = std::get_if<MessagePipeEnvelope>(&**item)) {
//       if (co_await handle(e->envelope)) e->ack.acknowledge();
//     }
//   }

#include <expected>
#include <optional>
#include <variant>

#include "platform/runtime/task.hpp"
#include "service/config/error.hpp"
#include "service/proto/envelope.pb.hpp"
#include "service/websocket/socket.hpp"

namespace brenik {

// The pending 200 "OK" of one pushed envelope.
class EnvelopeAck {
 public:
  EnvelopeAck(Responder responder, WebSocketResponse answer)
      : responder_(std::move(responder)), answer_(std::move(answer)) {}

  // Sends the 200 "OK". WsClosing "could not respond to message pipe request" when the socket's
  // task has ended (the service will deliver the envelope again). Use it once.
  std::expected<void, ServiceError> acknowledge();

 private:
  std::optional<Responder> responder_;
  WebSocketResponse answer_;
};

struct MessagePipeEnvelope {
  proto::Envelope envelope;
  EnvelopeAck ack;
};

struct MessagePipeQueueEmpty {};

using MessagePipeItem = std::variant<MessagePipeEnvelope, MessagePipeQueueEmpty>;

class MessagePipe {
 public:
  explicit MessagePipe(SignalWebSocket socket) : socket_(std::move(socket)) {}

  // The next item or error item, in the order the service pushed the requests; nothing once the
  // socket's task has ended and every pushed request was read. One request is read per call, so
  // the service's requests wait while the consumer is busy. The first call takes the socket's
  // pushed requests; when another consumer has them, the call fails with WsClosing "web socket
  // request handler not in use" and the pipe ends.
  //
  // Error items: InvalidFrame "request without body." and ProtobufDecodeError for a message
  // request that carries no envelope (not answered), WsClosing "could not respond to message
  // pipe request" when a QueueEmpty answer could not be sent.
  platform::runtime::Task<std::optional<std::expected<MessagePipeItem, ServiceError>>> next();

 private:
  SignalWebSocket socket_;
  std::optional<IncomingRequests> incoming_;
  bool started_ = false;
  bool ended_ = false;
};

// One pushed request: the item it gives, an error item, or nothing (not recognised, answered 400).
std::optional<std::expected<MessagePipeItem, ServiceError>> message_pipe_process_request(WebSocketRequest request,
                                                                                         Responder responder);

}  // namespace brenik
