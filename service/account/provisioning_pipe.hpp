#pragma once
// The provisioning pipe: the consumer of the provisioning socket's pushed requests. PUT
// "/v1/address" becomes the provisioning URL (the socket's address and this linking's public
// key), PUT "/v1/message" the decrypted provisioning message; each is answered 200 "OK" once
// processed. Anything else, or a request that fails, is left unanswered and becomes an error item.
// Requests are read one at a time and only while the caller waits for the next item, so the
// service's requests wait while linking is busy.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "platform/runtime/task.hpp"
#include "service/account/error.hpp"
#include "service/account/provisioning_cipher.hpp"
#include "service/websocket/socket.hpp"

namespace brenik {

struct PipeUrl {
  std::string url;
};
struct PipeMessage {
  proto::ProvisionMessage message;
};
using PipeStep = std::variant<PipeUrl, PipeMessage>;

class ProvisioningPipe {
 public:
  // A pipe with a fresh key pair for this one linking.
  explicit ProvisioningPipe(SignalWebSocket socket)
      : ProvisioningPipe(std::move(socket), ProvisioningCipher::generate()) {}
  ProvisioningPipe(SignalWebSocket socket, ProvisioningCipher cipher)
      : socket_(std::move(socket)), cipher_(std::move(cipher)) {}

  const ProvisioningCipher& cipher() const { return cipher_; }

  // The next step or error item; nothing once the socket's task has ended (the pushed requests
  // then go back into the handle, after the INFO "Sink closed, provisioning is done!"). The first
  // call takes the socket's pushed requests; when another consumer has them the pipe ends with
  // WsError "web socket request handler not in use".
  platform::runtime::Task<std::optional<std::expected<PipeStep, ProvisioningError>>> next();

 private:
  SignalWebSocket socket_;
  ProvisioningCipher cipher_;
  std::optional<IncomingRequests> incoming_;
  bool started_ = false;
  bool ended_ = false;
};

// One pushed request: its step, answered 200 "OK", or its failure, unanswered.
std::expected<PipeStep, ProvisioningError> provisioning_pipe_process_request(const ProvisioningCipher& cipher,
                                                                             WebSocketRequest request,
                                                                             Responder responder);

}  // namespace brenik
