#pragma once
// Linking this program to an existing account as a secondary device, the client manager's side:
// empties the client store's registration, runs the provisioning exchange with the account's phone,
// hands the provisioning URL to the caller (who shows it as a QR code), and once the phone has
// approved the link stores both identity key pairs, the master key, the account entropy pool and
// the registration record, then returns the registered manager.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client-store/client_store.hpp"
#include "client/error.hpp"
#include "client/manager.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"
#include "service/config/configuration.hpp"

namespace quarnet {

// A 24-character account password, each character uniform over A-Z, a-z and 0-9 (the top six bits
// of a fresh random word, words naming 62 or 63 drawn again).
std::string link_password_generate();

// The 32-byte master key that an account entropy pool (64 characters) derives.
std::array<std::uint8_t, 32> master_key_from_entropy_pool(std::string_view pool);

// The registration record's form of a phone number given as its E.164 digits; PhoneNumberError
// when the number does not read as an international number.
std::expected<PhoneNumber, ClientManagerError> registration_phone_number(std::uint64_t e164);

// Links against `configuration`; the record names `environment`. `url_slot` receives the
// provisioning URL's text once it is known; it is released without a value when linking fails
// before. Errors: Store, ProvisioningError, LinkingError, NoProvisioningMessageReceived (and
// PhoneNumberError for a number that cannot be stored).
platform::runtime::Task<std::expected<ClientManager, ClientManagerError>> manager_link_secondary_device(
    ClientStore store, brenik::ServiceConfiguration configuration, brenik::ServiceEnvironment environment,
    std::string device_name, platform::runtime::OneshotSender<std::string> url_slot);

}  // namespace quarnet
