#pragma once
// Linking this program to an existing account as a secondary device, from the provisioning
// socket to the registered device.

#include <expected>
#include <string>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/task.hpp"
#include "platform/signal/stores.hpp"
#include "service/account/account_manager.hpp"
#include "service/account/error.hpp"
#include "service/account/link.hpp"
#include "service/http/client.hpp"
#include "service/websocket/socket.hpp"

namespace brenik {

// The account manager over the account's identified websocket.
AccountManager account_manager_create(ServiceClient push_service, SignalWebSocket identified_socket);

// Opens the provisioning socket, sends the provisioning URL on `progress`, waits for the phone's
// provisioning message, makes and stores the first pre-keys of both identities, registers the
// device and sends its data on `progress`. The caller reads `progress` while this runs; a progress
// channel closed early ends linking with WsError "failed to send provisioning Url in channel" (or
// "… provisioning message in rx channel"). No time limit: it waits as long as the socket lives.
platform::runtime::Task<std::expected<void, ProvisioningError>> link_secondary_device(
    ServiceClient push_service, platform::runtime::Sender<LinkProgress> progress,
    platform::signal::AccountKeyStore& aci_store, platform::signal::AccountKeyStore& pni_store, std::string password,
    std::string device_name);

}  // namespace brenik
