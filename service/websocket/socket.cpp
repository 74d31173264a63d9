/*
 * Holds the ownership rules behind a socket handle and its responders, and forms the login text
 * for credentials. A Responder gives up its sender on first use; one that is dropped still holding
 * it sends an empty answer instead. Copies of a handle share one mutex-guarded slot, so taking the
 * receiver through one copy empties it for the others.
 */
#include "service/websocket/socket.hpp"

#include "service/http/websocket_stream.hpp"

namespace brenik {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The request this responder held so far gets its empty answer before its sender is
    // overwritten.
    release();
    answers_ = std::move(other.answers_);
    // A moved-from optional still counts as set, so without this reset the source's destructor
    // would try to send as well.
    other.answers_.reset();
  }
  return *this;
}

Responder::~Responder() { release(); }

void Responder::release() {
  if (!answers_) return;
  // Unanswered: the task learns that no answer will come.
  (void)answers_->send(std::nullopt);
  answers_.reset();
}

std::expected<void, WebSocketResponse> Responder::send(WebSocketResponse answer) {
  if (!answers_) return std::unexpected(std::move(answer));
  auto sender = std::move(*answers_);
  // Cleared before sending so that the destructor does not follow the answer with an empty one.
  answers_.reset();
  auto sent = sender.send(WebSocketAnswer(std::move(answer)));
  // A failed send hands back the optional wrapped just above, which is set, so it can be
  // dereferenced.
  if (!sent) return std::unexpected(std::move(*sent.error().value));
  return {};
}

bool Responder::is_closed() const { return !answers_ || answers_->is_closed(); }

SignalWebSocket::SignalWebSocket(ServiceClient client, platform::runtime::Sender<OutgoingRequest> requests,
                                 IncomingRequests incoming)
    : client_(std::move(client)), requests_(std::move(requests)), incoming_(std::make_shared<IncomingSlot>()) {
  client_.credentials.reset();
  incoming_->receiver.emplace(std::move(incoming));
}

std::optional<IncomingRequests> SignalWebSocket::take_incoming_requests() const {
  std::lock_guard lock(incoming_->mutex);
  std::optional<IncomingRequests> taken = std::move(incoming_->receiver);
  // Without this reset a second take would return a moved-from receiver, and
  // websocket_incoming_taken would report false.
  incoming_->receiver.reset();
  return taken;
}

void SignalWebSocket::return_incoming_requests(IncomingRequests incoming) const {
  // Declared outside the locked block so that a replaced receiver is destroyed after the mutex is
  // released.
  std::optional<IncomingRequests> previous;
  {
    std::lock_guard lock(incoming_->mutex);
    previous = std::move(incoming_->receiver);
    incoming_->receiver.emplace(std::move(incoming));
  }
}

bool websocket_is_closed(const SignalWebSocket& socket) { return socket.requests().is_closed(); }

bool websocket_incoming_taken(const SignalWebSocket& socket) {
  std::lock_guard lock(socket.incoming_->mutex);
  return !socket.incoming_->receiver.has_value();
}

std::string credentials_login(const ServiceCredentials& credentials) {
  // The ACI wins when both it and a phone number are present.
  std::string login = credentials.aci ? uuid_text(*credentials.aci) : credentials.phone_number.e164();
  // std::to_string prints the 8-bit id as a number: device 2 appends ".2".
  if (credentials.device_id && *credentials.device_id != 1) login += "." + std::to_string(*credentials.device_id);
  return login;
}

std::string ServiceCredentials::debug() const {
  return "ServiceCredentials { login: " + debug_quoted(credentials_login(*this)) + ", .. }";
}

}  // namespace brenik
