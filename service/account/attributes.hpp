#pragma once
// What a linked device tells the service about itself: the account attributes with their
// capabilities, the device name encrypted to the account's identity key, and the body of the link
// request with its own smaller attribute object.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/signal/curve.hpp"
#include "service/config/error.hpp"
#include "service/http/prekeys.hpp"
#include "service/http/profile.hpp"
#include "service/proto/device_name.pb.hpp"

namespace brenik {

using EncryptedDeviceName = proto::EncryptedDeviceName;

struct AccountAttributes {
  std::uint32_t registration_id = 0;
  bool voice = false;
  bool video = false;
  bool fetches_messages = false;
  std::optional<std::string> registration_lock;                      // left out when absent
  std::optional<std::vector<std::uint8_t>> unidentified_access_key;  // null when absent
  bool unrestricted_unidentified_access = false;
  bool discoverable_by_phone_number = false;
  std::optional<DeviceCapabilities> capabilities;  // left out when absent
  std::optional<EncryptedDeviceName> name;         // null when absent
  std::uint32_t pni_registration_id = 0;
  std::optional<std::vector<std::uint8_t>> recovery_password;  // left out when absent
};

// The compact JSON object, keys in declaration order.
std::string account_attributes_json(const AccountAttributes& attributes);

// The optional members' writers: a comma unless first, the key, a colon, the value or null.
void account_attributes_write_access_key(std::string& out, bool& has_member,
                                         const std::optional<std::vector<std::uint8_t>>& key);
void account_attributes_write_name(std::string& out, bool& has_member, const std::optional<EncryptedDeviceName>& name);
void account_attributes_write_recovery_password(std::string& out, bool& has_member,
                                                const std::optional<std::vector<std::uint8_t>>& password);

// The capabilities this client has and declares.
DeviceCapabilities device_capabilities_of_this_client();

// The attributes this client sends for its account: no voice or video, fetches its messages,
// discoverable by phone number, its capabilities, the access key derived from the profile key and
// the encrypted device name when there is one.
AccountAttributes account_attributes_of_this_client(std::uint32_t registration_id, std::uint32_t pni_registration_id,
                                                    const std::array<std::uint8_t, 32>& profile_key,
                                                    std::optional<EncryptedDeviceName> name);

// Encrypts a device name to an identity public key with a fresh ephemeral key pair (synthetic IV
// from HMAC-SHA256, AES-256-CTR). Fails only when the key agreement does.
std::expected<EncryptedDeviceName, ServiceError> device_name_encrypt(std::string_view device_name,
                                                                     const platform::signal::PublicKey& identity_key);

// The same with a given ephemeral key pair (known-answer tests).
std::expected<EncryptedDeviceName, ServiceError> device_name_encrypt_with(
    std::string_view device_name, const platform::signal::PublicKey& identity_key,
    const platform::signal::KeyPair& ephemeral);

// The padded standard Base64 of the name's protobuf encoding.
std::string encrypted_device_name_base64(const EncryptedDeviceName& name);

// The body of PUT /v1/devices/link.
struct DeviceLinkRequest {
  std::string verification_code;
  std::string name;  // encrypted_device_name_base64
  std::uint32_t registration_id = 0;
  std::uint32_t pni_registration_id = 0;
  SignedPreKeyEntity aci_signed_pre_key;
  SignedPreKeyEntity pni_signed_pre_key;
  KyberPreKeyEntity aci_pq_last_resort_pre_key;
  KyberPreKeyEntity pni_pq_last_resort_pre_key;
};
std::string device_link_request_json(const DeviceLinkRequest& request);

}  // namespace brenik
