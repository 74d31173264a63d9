// Asking the account's other devices for their contact list.
#include "client/manager.hpp"
#include "platform/log/log.hpp"

namespace quarnet {

platform::runtime::Task<std::expected<void, ClientManagerError>> ClientManager::request_contacts() {
  OVLA_TRACE("quarnet::manager::registered", "requesting contacts sync");
  namespace proto = brenik::proto;
  auto assembling = message_sender();
  auto assembled = co_await std::move(assembling);
  if (!assembled) co_return std::unexpected(assembled.error());
  // Padded with 1 to 512 bytes from the secure generator, so the request's size says nothing of
  // what it asks.
  proto::SyncMessage sync = brenik::random_padding();
  proto::SyncMessage_Request request;
  request.type = proto::SyncMessage_Request_Type::Contacts;
  sync.content = proto::SyncMessage::Request{std::move(request)};
  // The sender stays alive (held by `held`) until the send has ended.
  std::shared_ptr<AssembledSender> held = *assembled;
  auto sending = held->sender.send_sync_to_own_devices(std::move(sync));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(manager_error_from_sender(sent.error()));
  co_return std::expected<void, ClientManagerError>{};
}

}  // namespace quarnet
