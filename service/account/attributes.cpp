/*
 * Builds what a linked device declares about itself, as JSON text, and encrypts the device name
 * that goes with it. The attribute object is written member by member into one string, with a
 * shared flag deciding where commas go, while the link request is a single format string with its
 * own smaller object. Name encryption derives its keys from an agreement between an ephemeral key
 * pair and the identity key; the result is then encoded as protobuf and Base64 before it enters
 * either JSON body.
 */
#include "service/account/attributes.hpp"

#include <fmt/format.h>

#include "platform/proto/message.hpp"
#include "platform/signal/aes.hpp"
#include "platform/signal/hash.hpp"
#include "platform/signal/zkgroup/profile_key.hpp"
#include "service/config/configuration.hpp"
#include "service/http/json.hpp"

namespace brenik {

namespace signal = platform::signal;

namespace {

const char* boolean(bool value) { return value ? "true" : "false"; }

std::string base64(const std::vector<std::uint8_t>& bytes) { return base64_encode(bytes.data(), bytes.size()); }

// Writes the separator and the key only; the caller must append exactly one value before the next
// call. The flag starts false for each object, so the first member gets no comma and later ones
// do.
void member(std::string& out, bool& has_member, std::string_view key) {
  if (has_member) out += ',';
  has_member = true;
  out += json::quote(key);
  out += ':';
}

// Also called with the Kyber last-resort entities, so that type has to remain usable as a
// SignedPreKeyEntity.
std::string entity_object(const SignedPreKeyEntity& entity) { return signed_pre_key_entity_json(entity); }

}  // namespace

// The key is written even without a value, in which case null follows. To leave a member out, the
// caller must skip the writer, as account_attributes_json does for the recovery password.
void account_attributes_write_access_key(std::string& out, bool& has_member,
                                         const std::optional<std::vector<std::uint8_t>>& key) {
  member(out, has_member, "unidentifiedAccessKey");
  out += key ? json::quote(base64(*key)) : "null";
}

void account_attributes_write_name(std::string& out, bool& has_member, const std::optional<EncryptedDeviceName>& name) {
  member(out, has_member, "name");
  out += name ? json::quote(encrypted_device_name_base64(*name)) : "null";
}

void account_attributes_write_recovery_password(std::string& out, bool& has_member,
                                                const std::optional<std::vector<std::uint8_t>>& password) {
  member(out, has_member, "recoveryPassword");
  out += password ? json::quote(base64(*password)) : "null";
}

// A registration id of 5 with voice off begins {"registrationId":5,"voice":false. Absent values
// follow two rules: lock, capabilities and recovery password are skipped, while access key and
// name become null.
std::string account_attributes_json(const AccountAttributes& a) {
  std::string out;
  out.reserve(128);
  out += '{';
  bool has_member = false;
  member(out, has_member, "registrationId");
  out += std::to_string(a.registration_id);
  member(out, has_member, "voice");
  out += boolean(a.voice);
  member(out, has_member, "video");
  out += boolean(a.video);
  member(out, has_member, "fetchesMessages");
  out += boolean(a.fetches_messages);
  if (a.registration_lock) {
    member(out, has_member, "registrationLock");
    out += json::quote(*a.registration_lock);
  }
  account_attributes_write_access_key(out, has_member, a.unidentified_access_key);
  member(out, has_member, "unrestrictedUnidentifiedAccess");
  out += boolean(a.unrestricted_unidentified_access);
  member(out, has_member, "discoverableByPhoneNumber");
  out += boolean(a.discoverable_by_phone_number);
  if (a.capabilities) account_attributes_write_capabilities(out, has_member, a.capabilities);
  account_attributes_write_name(out, has_member, a.name);
  member(out, has_member, "pniRegistrationId");
  out += std::to_string(a.pni_registration_id);
  if (a.recovery_password) account_attributes_write_recovery_password(out, has_member, a.recovery_password);
  out += '}';
  return out;
}

// device_link_request_json spells out attachmentBackfill, spqr and usernameChangeSyncMessage as
// literals with these same values, so a change to one of them has to be made in both places.
DeviceCapabilities device_capabilities_of_this_client() {
  DeviceCapabilities caps;
  caps.storage = true;
  caps.transfer = false;
  caps.attachment_backfill = false;
  caps.spqr = true;
  caps.profiles_v2 = false;
  caps.username_change_sync_message = true;
  return caps;
}

// The registration lock and recovery password stay unset, so neither appears in the JSON made from
// this result.
AccountAttributes account_attributes_of_this_client(std::uint32_t registration_id, std::uint32_t pni_registration_id,
                                                    const std::array<std::uint8_t, 32>& profile_key,
                                                    std::optional<EncryptedDeviceName> name) {
  AccountAttributes a;
  a.registration_id = registration_id;
  a.voice = false;
  a.video = false;
  a.fetches_messages = true;
  auto access_key = signal::zkgroup::derive_access_key(profile_key);
  a.unidentified_access_key = std::vector<std::uint8_t>(access_key.begin(), access_key.end());
  a.unrestricted_unidentified_access = false;
  a.discoverable_by_phone_number = true;
  a.capabilities = device_capabilities_of_this_client();
  a.name = std::move(name);
  a.pni_registration_id = pni_registration_id;
  return a;
}

// The new key pair for each call makes the same name encrypt differently every time.
std::expected<EncryptedDeviceName, ServiceError> device_name_encrypt(std::string_view device_name,
                                                                     const signal::PublicKey& identity_key) {
  return device_name_encrypt_with(device_name, identity_key, signal::KeyPair::generate());
}

// The master secret feeds two chains. Under "auth" it yields a MAC of the name, whose first 16 of
// 32 bytes become the synthetic IV; under "cipher" it yields a key that, applied to that IV, gives
// the cipher key. CTR mode keeps the length, so a 5-byte name gives 5 bytes of ciphertext.
std::expected<EncryptedDeviceName, ServiceError> device_name_encrypt_with(std::string_view device_name,
                                                                          const signal::PublicKey& identity_key,
                                                                          const signal::KeyPair& ephemeral) {
  auto master = ephemeral.private_key.calculate_agreement(identity_key);
  if (!master) return std::unexpected(ServiceError::with_detail(ServiceErrorKind::Curve, master.error().text()));
  auto plaintext = signal::as_bytes(device_name);
  auto key1 = signal::hmac_sha256(*master, signal::as_bytes("auth"));
  auto mac = signal::hmac_sha256(key1, plaintext);
  signal::Bytes synthetic_iv(mac.begin(), mac.begin() + 16);
  auto key2 = signal::hmac_sha256(*master, signal::as_bytes("cipher"));
  auto cipher_key = signal::hmac_sha256(key2, synthetic_iv);
  // The counter can start at zero each time because the cipher key itself depends on the name's
  // MAC and on the master secret.
  std::array<std::uint8_t, 16> counter{};
  auto ciphertext = signal::aes256_ctr(cipher_key, counter, plaintext);
  // The secrets are wiped before the cipher's result is examined, so the failure path clears them
  // as well.
  signal::secure_wipe(*master);
  signal::secure_wipe(key1);
  signal::secure_wipe(key2);
  signal::secure_wipe(cipher_key);
  if (!ciphertext)
    return std::unexpected(ServiceError::with_detail(ServiceErrorKind::Curve, ciphertext.error().text()));
  EncryptedDeviceName name;
  // The public half travels with the name: whoever holds the identity private key needs it to
  // repeat the agreement and derive the same keys.
  name.ephemeral_public_key = ephemeral.public_key.serialize();
  name.synthetic_iv = std::move(synthetic_iv);
  name.ciphertext = std::move(*ciphertext);
  return name;
}

std::string encrypted_device_name_base64(const EncryptedDeviceName& name) {
  auto bytes = platform::proto::encode(name);
  return base64_encode(bytes.data(), bytes.size());
}

// The name must already be Base64 text, since it is only quoted here, not encrypted. Arguments
// fill the placeholders by position, so the two lists have to keep the same order.
std::string device_link_request_json(const DeviceLinkRequest& r) {
  return fmt::format(
      "{{\"verificationCode\":{},\"accountAttributes\":{{\"fetchesMessages\":true,\"name\":{},\"registrationId\":{},"
      "\"pniRegistrationId\":{},\"capabilities\":{{\"attachmentBackfill\":false,\"spqr\":true,"
      "\"usernameChangeSyncMessage\":true}}}},\"aciSignedPreKey\":{},\"pniSignedPreKey\":{},"
      "\"aciPqLastResortPreKey\":{},\"pniPqLastResortPreKey\":{}}}",
      json::quote(r.verification_code), json::quote(r.name), r.registration_id, r.pni_registration_id,
      entity_object(r.aci_signed_pre_key), entity_object(r.pni_signed_pre_key),
      entity_object(r.aci_pq_last_resort_pre_key), entity_object(r.pni_pq_last_resort_pre_key));
}

}  // namespace brenik
