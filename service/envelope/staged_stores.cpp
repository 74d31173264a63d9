#include "service/envelope/staged_stores.hpp"

#include <algorithm>

namespace brenik {

namespace sig = platform::signal;

sig::StoreTask<void> StagedStores::store_sender_key(const Address& sender, const sig::DistributionId& id,
                                                    const sig::SenderKeyRecord& record) {
  changes_.sender_keys.insert_or_assign({sender, id}, record);
  co_return sig::Result<void>{};
}

sig::StoreTask<std::optional<sig::SenderKeyRecord>> StagedStores::load_sender_key(const Address& sender,
                                                                                  const sig::DistributionId& id) {
  if (auto it = changes_.sender_keys.find({sender, id}); it != changes_.sender_keys.end()) {
    co_return std::optional<sig::SenderKeyRecord>(it->second);
  }
  co_return co_await stores_.sender_keys->load_sender_key(sender, id);
}

sig::StoreTask<sig::IdentityKeyPair> StagedStores::get_identity_key_pair() {
  co_return co_await stores_.identities->get_identity_key_pair();
}

sig::StoreTask<std::uint32_t> StagedStores::get_local_registration_id() {
  co_return co_await stores_.identities->get_local_registration_id();
}

sig::StoreTask<sig::IdentityChange> StagedStores::save_identity(const Address& address,
                                                                const sig::IdentityKey& identity) {
  auto known = co_await get_identity(address);
  if (!known) co_return std::unexpected(known.error());
  changes_.identities.insert_or_assign(address, identity);
  co_return *known ? sig::IdentityChange::Replaced : sig::IdentityChange::New;
}

sig::StoreTask<bool> StagedStores::is_trusted_identity(const Address& address, const sig::IdentityKey& identity,
                                                       sig::Direction direction) {
  if (auto it = changes_.identities.find(address); it != changes_.identities.end() && it->second == identity)
    co_return true;
  co_return co_await stores_.identities->is_trusted_identity(address, identity, direction);
}

sig::StoreTask<std::optional<sig::IdentityKey>> StagedStores::get_identity(const Address& address) {
  if (auto it = changes_.identities.find(address); it != changes_.identities.end())
    co_return std::optional<sig::IdentityKey>(it->second);
  co_return co_await stores_.identities->get_identity(address);
}

sig::StoreTask<std::optional<sig::SessionRecord>> StagedStores::load_session(const Address& address) {
  if (auto it = changes_.sessions.find(address); it != changes_.sessions.end())
    co_return std::optional<sig::SessionRecord>(it->second);
  co_return co_await stores_.sessions->load_session(address);
}

sig::StoreTask<void> StagedStores::store_session(const Address& address, const sig::SessionRecord& record) {
  changes_.sessions.insert_or_assign(address, record);
  co_return sig::Result<void>{};
}

sig::StoreTask<sig::PreKeyRecord> StagedStores::get_pre_key(std::uint32_t id) {
  if (std::find(changes_.removed_pre_keys.begin(), changes_.removed_pre_keys.end(), id) !=
      changes_.removed_pre_keys.end()) {
    co_return std::unexpected(sig::SignalError::invalid_state("get_pre_key", "pre-key already used"));
  }
  co_return co_await stores_.pre_keys->get_pre_key(id);
}

sig::StoreTask<void> StagedStores::save_pre_key(std::uint32_t id, const sig::PreKeyRecord& record) {
  co_return co_await stores_.pre_keys->save_pre_key(id, record);
}

sig::StoreTask<void> StagedStores::remove_pre_key(std::uint32_t id) {
  changes_.removed_pre_keys.push_back(id);
  co_return sig::Result<void>{};
}

sig::StoreTask<sig::SignedPreKeyRecord> StagedStores::get_signed_pre_key(std::uint32_t id) {
  co_return co_await stores_.signed_pre_keys->get_signed_pre_key(id);
}

sig::StoreTask<void> StagedStores::save_signed_pre_key(std::uint32_t id, const sig::SignedPreKeyRecord& record) {
  co_return co_await stores_.signed_pre_keys->save_signed_pre_key(id, record);
}

sig::StoreTask<sig::KyberPreKeyRecord> StagedStores::get_kyber_pre_key(std::uint32_t id) {
  co_return co_await stores_.kyber_pre_keys->get_kyber_pre_key(id);
}

sig::StoreTask<void> StagedStores::save_kyber_pre_key(std::uint32_t id, const sig::KyberPreKeyRecord& record) {
  co_return co_await stores_.kyber_pre_keys->save_kyber_pre_key(id, record);
}

sig::StoreTask<void> StagedStores::mark_kyber_pre_key_used(std::uint32_t id, std::uint32_t signed_pre_key_id,
                                                           const sig::PublicKey& base_key) {
  for (const auto& [k, s, b] : changes_.kyber_uses) {
    if (k == id && s == signed_pre_key_id && b == base_key) {
      co_return std::unexpected(
          sig::SignalError::invalid_state("mark_kyber_pre_key_used", "post-quantum pre-key reused"));
    }
  }
  changes_.kyber_uses.emplace_back(id, signed_pre_key_id, base_key);
  co_return sig::Result<void>{};
}

sig::StoreTask<void> StagedStores::commit() {
  if (changes_.empty()) co_return sig::Result<void>{};
  if (stores_.commit) {
    auto r = co_await stores_.commit(changes_);
    if (!r) co_return r;
    changes_ = {};
    co_return sig::Result<void>{};
  }
  for (const auto& [id, signed_id, base_key] : changes_.kyber_uses) {
    auto r = co_await stores_.kyber_pre_keys->mark_kyber_pre_key_used(id, signed_id, base_key);
    if (!r) co_return r;
  }
  for (std::uint32_t id : changes_.removed_pre_keys) {
    auto r = co_await stores_.pre_keys->remove_pre_key(id);
    if (!r) co_return r;
  }
  for (const auto& [address, identity] : changes_.identities) {
    auto r = co_await stores_.identities->save_identity(address, identity);
    if (!r) co_return std::unexpected(r.error());
  }
  for (const auto& [address, record] : changes_.sessions) {
    auto r = co_await stores_.sessions->store_session(address, record);
    if (!r) co_return r;
  }
  for (const auto& [key, record] : changes_.sender_keys) {
    auto r = co_await stores_.sender_keys->store_sender_key(key.first, key.second, record);
    if (!r) co_return r;
  }
  changes_ = {};
  co_return sig::Result<void>{};
}

}  // namespace brenik
