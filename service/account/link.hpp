#pragma once
// Linking this program to an existing account as a secondary device: the provisioning socket
// hands over the provisioning URL (shown to the user as a QR code) and then the provisioning
// message the phone sent; the first signed and last-resort pre-keys of both identities are made
// and stored, and the device registers itself with PUT /v1/devices/link.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/log/field.hpp"
#include "platform/runtime/task.hpp"
#include "platform/signal/identity_key.hpp"
#include "platform/signal/stores.hpp"
#include "service/account/attributes.hpp"
#include "service/account/error.hpp"
#include "service/http/client.hpp"
#include "service/ids/ids.hpp"
#include "service/proto/provisioning.pb.hpp"

namespace brenik {

struct LinkedDeviceData {
  Uuid aci{};
  Uuid pni{};
  platform::signal::IdentityKeyPair aci_identity_key_pair;
  platform::signal::IdentityKeyPair pni_identity_key_pair;
  platform::log::Secret<std::array<std::uint8_t, 32>> profile_key;
  std::uint64_t phone_number = 0;  // the E.164 number's digits as one value, never 0
  std::uint32_t registration_id = 0;
  std::uint32_t pni_registration_id = 0;
  std::uint8_t device_id = 0;  // 1 to 127
  std::optional<platform::log::Secret<std::string>> account_entropy_pool;
  std::optional<platform::log::Secret<std::array<std::uint8_t, 32>>> ephemeral_backup_key;
};

// What linking hands its caller, in this order: the URL to show, then the linked device's data.
struct ProvisioningUrl {
  std::string url;
};
struct Registered {
  LinkedDeviceData data;
};
using LinkProgress = std::variant<ProvisioningUrl, Registered>;

// An E.164 number as the provisioning message carries it: an optional "+", then decimal digits
// forming a non-zero number that fits in 64 bits. The error is the reason.
std::expected<std::uint64_t, std::string> e164_parse(std::string_view text);

// An account entropy pool: exactly 64 characters, each a lower-case letter or a digit.
std::expected<std::string, std::string> account_entropy_pool_parse(std::string_view text);

// A registration id: uniform from 1 to 255, from the system's secure generator.
std::uint32_t registration_id_generate();

// The data of a provisioning message that linking needs, checked in order (keys, profile key
// present, entropy pool, backup key, phone number, provisioning code).
struct ProvisionedAccount {
  platform::signal::IdentityKeyPair aci_identity_key_pair;
  platform::signal::IdentityKeyPair pni_identity_key_pair;
  platform::log::Secret<std::vector<std::uint8_t>> profile_key;  // length checked later
  std::optional<platform::log::Secret<std::string>> account_entropy_pool;
  std::optional<platform::log::Secret<std::array<std::uint8_t, 32>>> ephemeral_backup_key;
  std::uint64_t phone_number = 0;
  platform::log::Secret<std::string> provisioning_code;
};
std::expected<ProvisionedAccount, ProvisioningError> provisioned_account_read(const proto::ProvisionMessage& message);

// Linking from the provisioning message on: reads it, makes and stores the pre-keys of both
// identities, encrypts the device name and sends the link request (Basic credentials "+<number>"
// and the password). Keys stored before a later failure stay stored.
platform::runtime::Task<std::expected<LinkedDeviceData, ProvisioningError>> link_with_provision_message(
    const ServiceClient& push_service, platform::signal::AccountKeyStore& aci_store,
    platform::signal::AccountKeyStore& pni_store, const proto::ProvisionMessage& message, std::uint32_t registration_id,
    std::uint32_t pni_registration_id, std::string password, std::string device_name);

}  // namespace brenik
