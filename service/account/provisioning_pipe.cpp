/*
 * Turns the requests pushed over the provisioning socket into steps for the linking code. next()
 * takes one request from the channel and passes it with its responder to
 * provisioning_pipe_process_request, which does the decoding and decryption first and answers
 * last. incoming_, started_ and ended_ carry the pipe's state from one call to the next, and once
 * ended_ is set next() yields nothing more.
 */
#include "service/account/provisioning_pipe.hpp"

#include "platform/log/log.hpp"
#include "platform/proto/message.hpp"

namespace brenik {

using platform::runtime::Task;

namespace {

constexpr std::string_view target = "brenik::provisioning::pipe";

using K = ProvisioningErrorKind;

// The answer carries the id of its request, which is how the other side of the socket pairs the
// two.
WebSocketResponse ok_answer(const WebSocketRequest& request) {
  WebSocketResponse answer;
  answer.id = request.id;
  answer.status = 200;
  answer.message = "OK";
  return answer;
}

ProvisioningError decode_error(const platform::proto::DecodeError& error) {
  return ProvisioningError::with_detail(K::DecodeError, error.text());
}

}  // namespace

std::expected<PipeStep, ProvisioningError> provisioning_pipe_process_request(const ProvisioningCipher& cipher,
                                                                             WebSocketRequest request,
                                                                             Responder responder) {
  WebSocketResponse answer = ok_answer(request);
  const bool put = request.verb && *request.verb == "PUT";
  const std::string_view path = request.path ? std::string_view(*request.path) : std::string_view();
  const std::vector<std::uint8_t> empty;
  // Binds without copying to the request's bytes or to the local empty vector, which therefore has
  // to live as long as body does.
  const auto& body = request.body ? *request.body : empty;
  if (put && path == "/v1/address") {
    auto address = platform::proto::decode<proto::ProvisioningAddress>(body);
    if (!address) return std::unexpected(decode_error(address.error()));
    auto url = provisioning_url(address->address.value_or(std::string()), cipher.public_key());
    if (!responder.send(std::move(answer))) return std::unexpected(ProvisioningError(K::WsClosing));
    return PipeUrl{std::move(url)};
  }
  if (put && path == "/v1/message") {
    // Checked before decoding, because an absent body would otherwise be read as an empty
    // envelope.
    if (!request.body) return std::unexpected(ProvisioningError(K::MissingMessage));
    auto envelope = platform::proto::decode<proto::ProvisionEnvelope>(body);
    if (!envelope) return std::unexpected(decode_error(envelope.error()));
    auto message = cipher.decrypt(*envelope);
    if (!message) return std::unexpected(std::move(message.error()));
    // Sent only after decryption has succeeded, so a bad envelope is never acknowledged.
    if (!responder.send(std::move(answer))) return std::unexpected(ProvisioningError(K::WsClosing));
    return PipeMessage{std::move(*message)};
  }
  return std::unexpected(ProvisioningError::with_detail(K::WsError, "Incorrect request"));
}

Task<std::optional<std::expected<PipeStep, ProvisioningError>>> ProvisioningPipe::next() {
  using Item = std::expected<PipeStep, ProvisioningError>;
  if (ended_) co_return std::nullopt;
  if (!started_) {
    started_ = true;
    incoming_ = socket_.take_incoming_requests();
    if (!incoming_) {
      ended_ = true;
      co_return Item(
          std::unexpected(ProvisioningError::with_detail(K::WsError, "web socket request handler not in use")));
    }
  }
  auto receiving = incoming_->recv();
  auto pushed = co_await std::move(receiving);
  if (!pushed) {
    socket_.return_incoming_requests(std::move(*incoming_));
    incoming_.reset();
    ended_ = true;
    OVLA_INFO(target, "Sink closed, provisioning is done!");
    co_return std::nullopt;
  }
  // An error item does not set ended_, so the caller may call next() again after it.
  co_return provisioning_pipe_process_request(cipher_, std::move(pushed->request), std::move(pushed->responder));
}

}  // namespace brenik
