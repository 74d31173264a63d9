/*
 * Drives linking from an open provisioning socket to a registered device, and builds the account
 * manager that sends requests over an identified websocket. Linking reads exactly two steps from
 * the pipe, the URL and then the phone's message, and reports on the progress channel after each.
 * The message goes to link_with_provision_message, which does the key and HTTP work.
 */
#include "service/account/link_device.hpp"

#include "service/account/provisioning_pipe.hpp"
#include "service/websocket/request.hpp"
#include "service/websocket/socket.hpp"

namespace brenik {

using platform::runtime::Task;

AccountManager account_manager_create(ServiceClient push_service, SignalWebSocket identified_socket) {
  AccountManager manager;
  manager.push_service = std::move(push_service);
  // The socket is stored in the closure, not in the coroutine's frame, so `manager.websocket` has
  // to stay alive until every task obtained from it has finished.
  manager.websocket = [socket = std::move(identified_socket)](
                          WebSocketRequest request) -> Task<std::expected<WebSocketResponse, ServiceError>> {
    auto sending = websocket_request_send(socket, std::move(request));
    co_return co_await std::move(sending);
  };
  return manager;
}

Task<std::expected<void, ProvisioningError>> link_secondary_device(ServiceClient push_service,
                                                                   platform::runtime::Sender<LinkProgress> progress,
                                                                   platform::signal::AccountKeyStore& aci_store,
                                                                   platform::signal::AccountKeyStore& pni_store,
                                                                   std::string password, std::string device_name) {
  using K = ProvisioningErrorKind;
  auto connecting = push_service_ws_connect(push_service, "/v1/websocket/provisioning/", "/v1/keepalive/provisioning",
                                            {}, std::nullopt);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return std::unexpected(ProvisioningError::service(std::move(socket.error())));

  // The two ids are drawn independently, so they may be equal.
  std::uint32_t registration_id = registration_id_generate();
  std::uint32_t pni_registration_id = registration_id_generate();
  ProvisioningPipe pipe(std::move(*socket));

  // The URL first.
  auto first_reading = pipe.next();
  auto first = co_await std::move(first_reading);
  // The result has three layers: an empty optional means the pipe ended, an inner error is passed
  // on unchanged, and the value is a variant naming the step. A message arriving before the URL is
  // InvalidStep.
  if (!first) co_return std::unexpected(ProvisioningError(K::MissingUrl));
  if (!*first) co_return std::unexpected(std::move(first->error()));
  auto* url = std::get_if<PipeUrl>(&**first);
  if (!url) co_return std::unexpected(ProvisioningError(K::InvalidStep));
  auto sending_url = progress.send(LinkProgress(ProvisioningUrl{std::move(url->url)}));
  if (!co_await std::move(sending_url)) {
    co_return std::unexpected(ProvisioningError::with_detail(K::WsError, "failed to send provisioning Url in channel"));
  }

  // Then the phone's message.
  auto second_reading = pipe.next();
  auto second = co_await std::move(second_reading);
  if (!second) co_return std::unexpected(ProvisioningError(K::MissingMessage));
  if (!*second) co_return std::unexpected(std::move(second->error()));
  auto* message = std::get_if<PipeMessage>(&**second);
  if (!message) co_return std::unexpected(ProvisioningError(K::InvalidStep));

  // The message is passed by reference, so `second` must live until linking is done; being a local
  // of this coroutine, it does.
  auto linking = link_with_provision_message(push_service, aci_store, pni_store, message->message, registration_id,
                                             pni_registration_id, std::move(password), std::move(device_name));
  auto linked = co_await std::move(linking);
  if (!linked) co_return std::unexpected(std::move(linked.error()));
  auto sending_data = progress.send(LinkProgress(Registered{std::move(*linked)}));
  // By now the server has accepted the device and its keys are stored. A closed channel therefore
  // reports an error for a link that exists, and the device data is not delivered.
  if (!co_await std::move(sending_data)) {
    co_return std::unexpected(
        ProvisioningError::with_detail(K::WsError, "failed to send provisioning message in rx channel"));
  }
  co_return std::expected<void, ProvisioningError>{};
}

}  // namespace brenik
