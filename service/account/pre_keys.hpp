#pragma once
// Generation of one batch of pre-keys for one account identity: one-time Curve25519 keys,
// one signed key, one-time Kyber keys and, on request, a last-resort Kyber key. Every key is saved
// in the identity's protocol store as soon as it exists, before the next one is made.

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/log/log.hpp"
#include "platform/signal/identity_key.hpp"
#include "platform/signal/kyber_pre_key_record.hpp"
#include "platform/signal/pre_key_record.hpp"
#include "platform/signal/signed_pre_key_record.hpp"
#include "service/http/prekeys.hpp"

namespace brenik {

struct PreKeyBatch {
  std::vector<platform::signal::PreKeyRecord> one_time_pre_keys;
  platform::signal::SignedPreKeyRecord signed_pre_key;
  std::vector<platform::signal::KyberPreKeyRecord> one_time_kyber_pre_keys;
  std::optional<platform::signal::KyberPreKeyRecord> last_resort_kyber_pre_key;
};

// One-time and Kyber ids run through 1 to 16777214 and wrap to 1.
inline constexpr std::uint32_t pre_key_id_modulus = 16777214;

// ((start + index) mod 2^32) mod 16777214 + 1.
constexpr std::uint32_t pre_key_id(std::uint32_t start, std::uint32_t index) {
  return std::uint32_t(start + index) % pre_key_id_modulus + 1;
}

// A Kyber1024 pre-key record with that id, signed by the identity key over its serialized public
// key, stamped with the current time.
platform::signal::Result<platform::signal::KyberPreKeyRecord> kyber_pre_key_record_generate(
    std::uint32_t id, const platform::signal::PrivateKey& identity_private_key);

// A signed pre-key record with that id: a fresh Curve25519 pair, its serialized public key signed
// by the identity key, stamped with the current time.
platform::signal::Result<platform::signal::SignedPreKeyRecord> signed_pre_key_record_generate(
    std::uint32_t id, const platform::signal::PrivateKey& identity_private_key);

// The JSON entities of records: the key id, the public key parsed and serialized again, and the
// stored signature. A key that does not parse is the library's key error.
platform::signal::Result<PreKeyEntity> pre_key_entity_of(const platform::signal::PreKeyRecord& record);
platform::signal::Result<SignedPreKeyEntity> signed_pre_key_entity_of(
    const platform::signal::SignedPreKeyRecord& record);
platform::signal::Result<KyberPreKeyEntity> kyber_pre_key_entity_of(const platform::signal::KyberPreKeyRecord& record);

// `Store` is the key store of one identity (a platform::signal::AccountKeyStore, or a stand-in in
// tests): next_pre_key_id, next_signed_pre_key_id, next_kyber_pre_key_id, save_pre_key,
// save_kyber_pre_key, save_signed_pre_key and save_last_resort_kyber_pre_key, each an awaitable
// Result. A failure ends the call with that error; keys saved before it stay saved.
template <class Store>
boost::asio::awaitable<platform::signal::Result<PreKeyBatch>> generate_pre_keys(
    Store& store, const platform::signal::IdentityKeyPair& identity_key_pair, std::uint32_t pre_key_count,
    std::uint32_t kyber_pre_key_count, bool with_last_resort_key) {
  namespace signal = platform::signal;
  auto pre_key_start = co_await store.next_pre_key_id();
  if (!pre_key_start) co_return std::unexpected(std::move(pre_key_start.error()));
  auto signed_id = co_await store.next_signed_pre_key_id();
  if (!signed_id) co_return std::unexpected(std::move(signed_id.error()));
  auto kyber_start = co_await store.next_kyber_pre_key_id();
  if (!kyber_start) co_return std::unexpected(std::move(kyber_start.error()));

  platform::log::Span span("Generating pre keys");
  PreKeyBatch batch;
  batch.one_time_pre_keys.reserve(pre_key_count);
  for (std::uint32_t i = 0; i < pre_key_count; ++i) {
    std::uint32_t id = pre_key_id(*pre_key_start, i);
    signal::PreKeyRecord record(id, signal::KeyPair::generate());
    auto saved = co_await store.save_pre_key(id, record);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    batch.one_time_pre_keys.push_back(std::move(record));
  }
  batch.one_time_kyber_pre_keys.reserve(kyber_pre_key_count);
  for (std::uint32_t i = 0; i < kyber_pre_key_count; ++i) {
    std::uint32_t id = pre_key_id(*kyber_start, i);
    auto record = kyber_pre_key_record_generate(id, identity_key_pair.private_key());
    if (!record) co_return std::unexpected(std::move(record.error()));
    auto saved = co_await store.save_kyber_pre_key(id, *record);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    batch.one_time_kyber_pre_keys.push_back(std::move(*record));
  }
  auto signed_record = signed_pre_key_record_generate(*signed_id, identity_key_pair.private_key());
  if (!signed_record) co_return std::unexpected(std::move(signed_record.error()));
  auto signed_saved = co_await store.save_signed_pre_key(*signed_id, *signed_record);
  if (!signed_saved) co_return std::unexpected(std::move(signed_saved.error()));
  batch.signed_pre_key = std::move(*signed_record);
  if (with_last_resort_key) {
    std::uint32_t id = pre_key_id(*kyber_start, kyber_pre_key_count);
    auto record = kyber_pre_key_record_generate(id, identity_key_pair.private_key());
    if (!record) co_return std::unexpected(std::move(record.error()));
    auto saved = co_await store.save_last_resort_kyber_pre_key(id, *record);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    batch.last_resort_kyber_pre_key = std::move(*record);
  }
  co_return batch;
}

}  // namespace brenik
