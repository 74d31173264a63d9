// Asking the account's other devices for their contact list.
#include <random>

#include "client/manager.hpp"

namespace quarnet {

namespace {

namespace proto = brenik::proto;

// 1 to 512 random bytes, so the request's size says nothing of what it asks.
platform::proto::Bytes request_padding() {
  std::random_device device;
  std::mt19937 generator(device());
  std::uniform_int_distribution<int> length(1, 512);
  std::uniform_int_distribution<int> byte(0, 255);
  platform::proto::Bytes padding(static_cast<std::size_t>(length(generator)));
  for (auto& b : padding) b = static_cast<std::uint8_t>(byte(generator));
  return padding;
}

}  // namespace

platform::runtime::Task<std::expected<void, ClientManagerError>> ClientManager::request_contacts() {
  auto assembling = message_sender();
  auto assembled = co_await std::move(assembling);
  if (!assembled) co_return std::unexpected(assembled.error());
  proto::SyncMessage sync;
  proto::SyncMessage_Request request;
  request.type = proto::SyncMessage_Request_Type::Contacts;
  sync.content = proto::SyncMessage::Request{std::move(request)};
  sync.padding = request_padding();
  // The sender stays alive (held by `held`) until the send has ended.
  std::shared_ptr<AssembledSender> held = *assembled;
  auto sending = held->sender.send_sync_to_own_devices(std::move(sync));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(manager_error_from_sender(sent.error()));
  co_return std::expected<void, ClientManagerError>{};
}

}  // namespace quarnet
