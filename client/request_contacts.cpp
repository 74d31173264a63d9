// Asking the account's other devices for their contact list.
#include "client/manager.hpp"
#include "platform/log/log.hpp"
#include "service/ids/ids.hpp"

namespace quarnet {

platform::runtime::Task<std::expected<void, ClientManagerError>> ClientManager::request_contacts() {
  OVLA_TRACE("quarnet::manager::registered", "requesting contacts sync");
  namespace proto = brenik::proto;
  // Padded with 1 to 512 bytes from the secure generator, so the request's size says nothing of
  // what it asks.
  proto::SyncMessage sync = brenik::random_padding();
  proto::SyncMessage_Request request;
  request.type = proto::SyncMessage_Request_Type::Contacts;
  sync.content = proto::SyncMessage::Request{std::move(request)};
  // An ordinary send to the account itself: to every own device but this one, never sealed, and
  // again as the copy to the own devices when there is one (the phone's second answer replaces its
  // first); nothing is kept of it (a sync message that only asks is not saved).
  const std::uint64_t timestamp = brenik::timestamp_now_millis().value_or(0);
  auto sending = send_message(ServiceId::aci(registration().uuid), std::move(sync), timestamp);
  co_return co_await std::move(sending);
}

}  // namespace quarnet
