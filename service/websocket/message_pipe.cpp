/*
 * Turns the requests pushed over one socket into a stream of items for a single consumer. The
 * first call of next() takes the receiver from the socket's shared slot; after that each request
 * read goes through message_pipe_process_request, and the loop passes over those that give no
 * item. An envelope leaves with its answer prepared but unsent, while the queue marker and
 * unrecognised requests are answered at once.
 */
#include "service/websocket/message_pipe.hpp"

#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"
#include "service/websocket/request.hpp"

namespace brenik {

using platform::runtime::Task;

namespace {

constexpr std::string_view target = "brenik::messagepipe";

ServiceError could_not_respond() {
  return ServiceError::with_detail(ServiceErrorKind::WsClosing, "could not respond to message pipe request");
}

}  // namespace

std::expected<void, ServiceError> EnvelopeAck::acknowledge() {
  if (!responder_) return std::unexpected(could_not_respond());
  // Emptying responder_ before sending makes a second call fail at the check above, so answer_ is
  // not sent again after it has been moved from.
  Responder responder = std::move(*responder_);
  responder_.reset();
  if (!responder.send(std::move(answer_))) return std::unexpected(could_not_respond());
  return {};
}

std::optional<std::expected<MessagePipeItem, ServiceError>> message_pipe_process_request(WebSocketRequest request,
                                                                                         Responder responder) {
  using Item = std::expected<MessagePipeItem, ServiceError>;
  // The status is settled here, 200 or 400; the branches below only decide when the answer goes
  // out. The paths they test must stay in step with those in server_request_answer.
  WebSocketResponse answer = server_request_answer(request);
  const bool put = request.verb && *request.verb == "PUT";
  if (put && request.path && *request.path == "/api/v1/message") {
    // Not answered unless the envelope is there: the service keeps the message.
    if (!request.body) return Item(std::unexpected(ServiceError::invalid_frame("request without body.")));
    auto envelope = platform::proto::decode<proto::Envelope>(*request.body);
    // Returning an error from this branch destroys the responder unused, and its destructor then
    // passes the task an empty answer.
    if (!envelope)
      return Item(
          std::unexpected(ServiceError::with_detail(ServiceErrorKind::ProtobufDecodeError, envelope.error().text())));
    // The answer waits for the consumer: it acknowledges once the envelope is processed.
    if (responder.is_closed()) return Item(std::unexpected(could_not_respond()));
    return Item(MessagePipeEnvelope{std::move(*envelope), EnvelopeAck(std::move(responder), std::move(answer))});
  }
  if (put && request.path && *request.path == "/api/v1/queue/empty") {
    if (!responder.send(std::move(answer))) return Item(std::unexpected(could_not_respond()));
    return Item(MessagePipeQueueEmpty{});
  }
  if (!responder.send(std::move(answer))) return Item(std::unexpected(could_not_respond()));
  return std::nullopt;
}

Task<std::optional<std::expected<MessagePipeItem, ServiceError>>> MessagePipe::next() {
  using Item = std::expected<MessagePipeItem, ServiceError>;
  if (ended_) co_return std::nullopt;
  if (!started_) {
    started_ = true;
    // The slot is shared by the copies of the handle, so this is empty when another copy's
    // consumer already holds the receiver.
    incoming_ = socket_.take_incoming_requests();
    if (!incoming_) {
      ended_ = true;
      co_return Item(std::unexpected(
          ServiceError::with_detail(ServiceErrorKind::WsClosing, "web socket request handler not in use")));
    }
  }
  for (;;) {
    auto receiving = incoming_->recv();
    auto next = co_await std::move(receiving);
    if (!next) {
      // The socket's task has ended: the receiver goes back into the handle.
      socket_.return_incoming_requests(std::move(*incoming_));
      incoming_.reset();
      // Later calls stop at the first check and so do not touch the emptied incoming_.
      ended_ = true;
      OVLA_INFO(target, "sink was closed: Ok(())");
      co_return std::nullopt;
    }
    auto item = message_pipe_process_request(std::move(next->request), std::move(next->responder));
    // No item means the request was unrecognised and already answered 400. The loop reads on,
    // because an empty result from next() would tell the consumer that the pipe has ended.
    if (item) co_return std::move(item);
    OVLA_TRACE(target, "got empty message in websocket");
  }
}

}  // namespace brenik
