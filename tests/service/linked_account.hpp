#pragma once
// A fresh secondary device of the mock service's primary account, linked through the program's own
// linking code: the mock's simulated primary device scans the provisioning URL and sends its
// provisioning message, the device registers itself, and its registration record, both identity
// key pairs and its first pre-keys are stored in a client store in a temporary folder.
//
//   MockService mock;
//   auto account = link_account(mock);
//   ASSERT_TRUE(account) << account.error();
//   auto socket = run_task(push_service_ws_connect(mock.client(), "/v1/websocket/", "/v1/keepalive",
//                                                  {}, (*account)->credentials));

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client-store/client_store.hpp"
#include "client-store/protocol_store.hpp"
#include "platform/signal/identity_key.hpp"
#include "service/ids/ids.hpp"
#include "service/websocket/socket.hpp"
#include "tests/service/mock_service.hpp"

namespace brenik::testing {

struct LinkedAccount {
  LinkedAccount(quarnet::ClientStore store, platform::signal::IdentityKeyPair aci_identity,
                platform::signal::IdentityKeyPair pni_identity)
      : store(std::move(store)), aci_identity(aci_identity), pni_identity(pni_identity) {}
  ~LinkedAccount();  // closes the store and removes its folder
  LinkedAccount(const LinkedAccount&) = delete;
  LinkedAccount& operator=(const LinkedAccount&) = delete;

  std::filesystem::path directory;  // holds quarnet.db
  quarnet::ClientStore store;       // open; registration, identity keys and pre-keys stored
  ServiceCredentials credentials;   // password, phone number, ACI, PNI, device id
  Uuid aci{};
  Uuid pni{};
  std::uint8_t device_id = 0;
  std::string password;
  std::uint64_t phone_number = 0;
  std::uint32_t registration_id = 0;
  std::uint32_t pni_registration_id = 0;
  std::array<std::uint8_t, 32> profile_key{};
  platform::signal::IdentityKeyPair aci_identity;
  platform::signal::IdentityKeyPair pni_identity;

  quarnet::ClientProtocolStore aci_store() const { return {store, quarnet::StoreIdentity::Aci}; }
  quarnet::ClientProtocolStore pni_store() const { return {store, quarnet::StoreIdentity::Pni}; }
};

struct LinkOptions {
  std::string device_name = "ovla test device";
  // Refresh the pre-keys of both identities over an identified socket after linking (100
  // one-time keys of each kind), as the program does at its first start.
  bool upload_pre_keys = true;
};

// Links a new device; the error says which step failed.
std::expected<std::unique_ptr<LinkedAccount>, std::string> link_account(MockService& mock, LinkOptions options = {});

}  // namespace brenik::testing
