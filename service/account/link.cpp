/*
 * Turns the provisioning message sent by the phone into a linked device. The message's fields are
 * checked first, then pre-keys for both identities are made and stored, then the link request is
 * built and sent, and finally the server's reply is decoded. The small parsers give their reason
 * as plain text, which is wrapped in a ProvisioningError; errors from key generation, storage and
 * HTTP travel inside one as well. The first failure ends the work, so the order of the steps
 * decides which error is reported and what has already been stored by then.
 */
#include "service/account/link.hpp"

#include <fmt/format.h>

#include "platform/signal/random.hpp"
#include "service/account/pre_keys.hpp"
#include "service/http/response.hpp"
#include "service/http/send_replies.hpp"

namespace brenik {

namespace signal = platform::signal;
using platform::log::Secret;
using platform::runtime::Task;

namespace {

using K = ProvisioningErrorKind;

// Rebuilds one identity's key pair from its two optional message fields. The public half is
// checked completely before the private half is looked at, so a message lacking both reports
// MissingPublicKey. The ACI and PNI pairs share these error kinds, so the error does not tell
// which identity was at fault.
std::expected<signal::IdentityKeyPair, ProvisioningError> identity_key_pair_read(
    const std::optional<signal::Bytes>& public_bytes, const std::optional<signal::Bytes>& private_bytes) {
  if (!public_bytes) return std::unexpected(ProvisioningError(K::MissingPublicKey));
  auto public_key = signal::PublicKey::deserialize(*public_bytes);
  if (!public_key)
    return std::unexpected(ProvisioningError::with_detail(K::InvalidPublicKey, public_key.error().text()));
  if (!private_bytes) return std::unexpected(ProvisioningError(K::MissingPrivateKey));
  auto private_key = signal::PrivateKey::deserialize(*private_bytes);
  if (!private_key) {
    return std::unexpected(ProvisioningError::with_detail(K::InvalidPrivateKey, private_key.error().text()));
  }
  return signal::IdentityKeyPair(signal::IdentityKey(*public_key), *private_key);
}

// Exactly the hyphenated 8-4-4-4-12 form.
std::optional<Uuid> uuid_hyphenated(std::string_view text) {
  // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 13, 18 and 23 and make 36 characters
  // in total. Testing this first keeps out any other spelling the general parser may accept; the
  // parser then judges the characters between the hyphens.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  auto uuid = uuid_parse_any(text);
  if (!uuid) return std::nullopt;
  return *uuid;
}

}  // namespace

std::expected<std::uint64_t, std::string> e164_parse(std::string_view text) {
  // Only one plus sign is dropped, so "++49" fails in the loop as not decimal, and a lone "+" ends
  // as "no digits".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("no digits"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("not a decimal number"));
    std::uint64_t digit = std::uint64_t(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. The 64-bit
    // maximum is 18446744073709551615: with value 1844674407370955161 a next digit 5 still fits,
    // while for a 6 the limit drops to 1844674407370955160 and the number is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(std::string("too large for 64 bits"));
    value = value * 10 + digit;
  }
  // Catches "0" as well as "000". Leading zeros before other digits are accepted and vanish, so
  // "0049" gives 49.
  if (value == 0) return std::unexpected(std::string("zero is not a phone number"));
  return value;
}

std::expected<std::string, std::string> account_entropy_pool_parse(std::string_view text) {
  // The length is counted in bytes, and the error text gives only that count, so the pool itself
  // does not end up in an error message.
  if (text.size() != 64) return std::unexpected(fmt::format("expected 64 characters, got {}", text.size()));
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return std::unexpected(std::string("only lower-case letters and digits are allowed"));
    }
  }
  return std::string(text);
}

std::uint32_t registration_id_generate() {
  for (;;) {
    std::uint8_t byte = 0;
    signal::random_fill(std::span<std::uint8_t>(&byte, 1));
    // Draws again on 255, since adding 1 would give 256, outside the range. The bytes 0 to 254 map
    // to 1 to 255; folding 255 back with a modulo would make one id twice as likely as the others.
    if (byte != 255) return std::uint32_t(byte) + 1;  // 255 values, each equally likely
  }
}

// Checks and copies what linking needs without touching a store or the network. The entropy pool
// and the backup key may be absent, but one that is present and malformed fails the whole read;
// every other field read here is required.
std::expected<ProvisionedAccount, ProvisioningError> provisioned_account_read(const proto::ProvisionMessage& m) {
  auto aci = identity_key_pair_read(m.aci_identity_key_public, m.aci_identity_key_private);
  if (!aci) return std::unexpected(std::move(aci.error()));
  auto pni = identity_key_pair_read(m.pni_identity_key_public, m.pni_identity_key_private);
  if (!pni) return std::unexpected(std::move(pni.error()));
  if (!m.profile_key) return std::unexpected(ProvisioningError(K::MissingProfileKey));
  std::optional<Secret<std::string>> pool;
  if (m.account_entropy_pool) {
    auto parsed = account_entropy_pool_parse(*m.account_entropy_pool);
    if (!parsed) return std::unexpected(ProvisioningError::with_detail(K::InvalidAccountEntropyPool, parsed.error()));
    pool.emplace(std::move(*parsed));
  }
  std::optional<Secret<std::array<std::uint8_t, 32>>> backup_key;
  if (m.ephemeral_backup_key) {
    // The length must be exactly 32 before the copy below, which writes into a fixed array and
    // does no bounds check of its own.
    if (m.ephemeral_backup_key->size() != 32) {
      return std::unexpected(ProvisioningError::ephemeral_backup_key_length(m.ephemeral_backup_key->size()));
    }
    std::array<std::uint8_t, 32> key{};
    std::copy(m.ephemeral_backup_key->begin(), m.ephemeral_backup_key->end(), key.begin());
    backup_key.emplace(key);
  }
  if (!m.number) return std::unexpected(ProvisioningError(K::MissingPhoneNumber));
  auto number = e164_parse(*m.number);
  if (!number) return std::unexpected(ProvisioningError::with_detail(K::InvalidPhoneNumber, number.error()));
  if (!m.provisioning_code) return std::unexpected(ProvisioningError(K::MissingProvisioningCode));
  return ProvisionedAccount{*aci,
                            *pni,
                            Secret<std::vector<std::uint8_t>>(*m.profile_key),
                            std::move(pool),
                            std::move(backup_key),
                            *number,
                            Secret<std::string>(*m.provisioning_code)};
}

Task<std::expected<LinkedDeviceData, ProvisioningError>> link_with_provision_message(
    const ServiceClient& push_service, platform::signal::AccountKeyStore& aci_store,
    platform::signal::AccountKeyStore& pni_store, const proto::ProvisionMessage& message, std::uint32_t registration_id,
    std::uint32_t pni_registration_id, std::string password, std::string device_name) {
  // Done before any key is generated, so a message that is refused here leaves both stores as they
  // were.
  auto account = provisioned_account_read(message);
  if (!account) co_return std::unexpected(std::move(account.error()));

  // The first signed and last-resort keys of each identity, stored as they are made.
  auto aci_generating = generate_pre_keys(aci_store, account->aci_identity_key_pair, 0, 0, true);
  // With both counts 0 the batch holds no one-time keys, just the signed key and the last-resort
  // Kyber key. The key pair is passed by reference and stays valid across the wait because
  // `account` lives in this coroutine's frame.
  auto aci_keys = co_await std::move(aci_generating);
  if (!aci_keys) co_return std::unexpected(ProvisioningError::protocol(std::move(aci_keys.error())));
  auto pni_generating = generate_pre_keys(pni_store, account->pni_identity_key_pair, 0, 0, true);
  auto pni_keys = co_await std::move(pni_generating);
  if (!pni_keys) co_return std::unexpected(ProvisioningError::protocol(std::move(pni_keys.error())));

  // The name is encrypted to the ACI public key, so the request carries it only in encrypted form.
  auto name = device_name_encrypt(device_name, account->aci_identity_key_pair.public_key());
  if (!name) co_return std::unexpected(ProvisioningError::service(std::move(name.error())));

  const auto& profile_bytes = account->profile_key.expose();
  // Both key batches are already stored here, so a profile key of 31 bytes, for example, ends
  // linking with InvalidProfileKey but leaves the new pre-keys in place.
  if (profile_bytes.size() != 32) co_return std::unexpected(ProvisioningError(K::InvalidProfileKey));
  std::array<std::uint8_t, 32> profile_key{};
  std::copy(profile_bytes.begin(), profile_bytes.end(), profile_key.begin());

  DeviceLinkRequest request;
  request.verification_code = account->provisioning_code.expose();
  request.name = encrypted_device_name_base64(*name);
  request.registration_id = registration_id;
  request.pni_registration_id = pni_registration_id;
  // The four entities are built before any is put in the request, since turning a record into an
  // entity parses its public key and can fail.
  auto aci_signed = signed_pre_key_entity_of(aci_keys->signed_pre_key);
  if (!aci_signed) co_return std::unexpected(ProvisioningError::protocol(std::move(aci_signed.error())));
  auto pni_signed = signed_pre_key_entity_of(pni_keys->signed_pre_key);
  if (!pni_signed) co_return std::unexpected(ProvisioningError::protocol(std::move(pni_signed.error())));
  // Both batches were asked for a last-resort key, so both hold one.
  auto aci_last_resort = kyber_pre_key_entity_of(*aci_keys->last_resort_kyber_pre_key);
  if (!aci_last_resort) co_return std::unexpected(ProvisioningError::protocol(std::move(aci_last_resort.error())));
  auto pni_last_resort = kyber_pre_key_entity_of(*pni_keys->last_resort_kyber_pre_key);
  if (!pni_last_resort) co_return std::unexpected(ProvisioningError::protocol(std::move(pni_last_resort.error())));
  request.aci_signed_pre_key = std::move(*aci_signed);
  request.pni_signed_pre_key = std::move(*pni_signed);
  request.aci_pq_last_resort_pre_key = std::move(*aci_last_resort);
  request.pni_pq_last_resort_pre_key = std::move(*pni_last_resort);

  // The user name is rebuilt from the parsed number, not taken from the message text, so "49123"
  // and "+49123" both log in as "+49123".
  HttpAuth credentials{fmt::format("+{}", account->phone_number), password};
  auto http = service_request(push_service, HttpMethod::Put, ServicePathEndpoint{"/v1/devices/link"},
                              Identified{std::move(credentials)});
  if (!http) co_return std::unexpected(ProvisioningError::service(std::move(http.error())));
  http->body = device_link_request_json(request);
  http->header("content-type", "application/json");
  auto sending = push_service.send(std::move(*http));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(ProvisioningError::service(std::move(reply.error())));
  // The status is judged before the body is decoded, with link_status_to_error supplying the
  // meanings particular to this endpoint. An error reply is therefore not mistaken for malformed
  // JSON.
  auto accepted = service_status_to_error_with(std::move(*reply), link_status_to_error);
  if (!accepted) co_return std::unexpected(ProvisioningError::service(std::move(accepted.error())));
  auto response = link_response_decode(accepted->body);
  if (!response) co_return std::unexpected(ProvisioningError::service(ServiceError::json_decode(response.error())));
  auto aci = uuid_hyphenated(response->aci);
  auto pni = uuid_hyphenated(response->pni);
  // One badly formed id is enough to reject the reply, and it is reported as a JSON decoding error
  // like any other unreadable reply.
  if (!aci || !pni) {
    co_return std::unexpected(
        ProvisioningError::service(ServiceError::json_decode("invalid value: expected a formatted UUID string")));
  }

  // The values follow the field order of LinkedDeviceData. The pool and the backup key are moved
  // out of `account`, so it must not be read for them after this.
  co_return LinkedDeviceData{*aci,
                             *pni,
                             account->aci_identity_key_pair,
                             account->pni_identity_key_pair,
                             Secret<std::array<std::uint8_t, 32>>(profile_key),
                             account->phone_number,
                             registration_id,
                             pni_registration_id,
                             response->device_id,
                             std::move(account->account_entropy_pool),
                             std::move(account->ephemeral_backup_key)};
}

}  // namespace brenik
