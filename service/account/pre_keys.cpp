/*
 * Makes signed pre-key records and converts records into the entities sent to the server.
 * generate_pre_keys calls the two generators and saves what they return, while linking calls the
 * converters afterwards. Nothing here touches a store, so a record that is not saved by its caller
 * is lost along with its private key.
 */
#include "service/account/pre_keys.hpp"

#include "service/ids/ids.hpp"

namespace brenik {

namespace signal = platform::signal;

namespace {

// Turns a clock failure into the key library's error type, so the generators can return it through
// their own Result.
signal::Result<std::uint64_t> now_millis() {
  auto now = timestamp_now_millis();
  if (!now) return std::unexpected(signal::SignalError::internal(now.error()));
  return *now;
}

}  // namespace

signal::Result<signal::KyberPreKeyRecord> kyber_pre_key_record_generate(
    std::uint32_t id, const signal::PrivateKey& identity_private_key) {
  auto key_pair = signal::KemKeyPair::generate();
  if (!key_pair) return std::unexpected(std::move(key_pair.error()));
  auto signature = identity_private_key.calculate_signature(key_pair->public_key().serialize());
  auto timestamp = now_millis();
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  return signal::KyberPreKeyRecord(id, *timestamp, *key_pair, signature);
}

signal::Result<signal::SignedPreKeyRecord> signed_pre_key_record_generate(
    std::uint32_t id, const signal::PrivateKey& identity_private_key) {
  // Unlike Kyber generation above, making this pair returns no error, which leaves reading the
  // clock as the one step that is checked.
  auto key_pair = signal::KeyPair::generate();
  auto signature = identity_private_key.calculate_signature(key_pair.public_key.serialize());
  auto timestamp = now_millis();
  if (!timestamp) return std::unexpected(std::move(timestamp.error()));
  return signal::SignedPreKeyRecord(id, *timestamp, key_pair, signature);
}

signal::Result<PreKeyEntity> pre_key_entity_of(const signal::PreKeyRecord& record) {
  auto key = record.public_key();
  if (!key) return std::unexpected(std::move(key.error()));
  return PreKeyEntity{record.id(), key->serialize()};
}

// Passes on the signature made at generation; no private identity key is needed here.
signal::Result<SignedPreKeyEntity> signed_pre_key_entity_of(const signal::SignedPreKeyRecord& record) {
  auto key = record.public_key();
  if (!key) return std::unexpected(std::move(key.error()));
  return SignedPreKeyEntity{record.id(), key->serialize(), record.signature()};
}

signal::Result<KyberPreKeyEntity> kyber_pre_key_entity_of(const signal::KyberPreKeyRecord& record) {
  auto key = record.public_key();
  if (!key) return std::unexpected(std::move(key.error()));
  return KyberPreKeyEntity{record.id(), key->serialize(), record.signature()};
}

}  // namespace brenik
