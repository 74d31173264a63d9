#include "service/envelope/staged_stores.hpp"

#include <algorithm>

namespace brenik {

namespace sig = platform::signal;

sig::StoreTask<void> StagedStores::store_sender_key(const Address& sender, const sig::DistributionId& id,
                                                    const sig::SenderKeyRecord& record) {
  sender_keys_.insert_or_assign({sender, id}, record);
  co_return sig::Result<void>{};
}

sig::StoreTask<std::optional<sig::SenderKeyRecord>> StagedStores::load_sender_key(const Address& sender,
                                                                                  const sig::DistributionId& id) {
  if (auto it = sender_keys_.find({sender, id}); it != sender_keys_.end()) {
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
  identities_.insert_or_assign(address, identity);
  co_return *known ? sig::IdentityChange::Replaced : sig::IdentityChange::New;
}

sig::StoreTask<bool> StagedStores::is_trusted_identity(const Address& address, const sig::IdentityKey& identity,
                                                       sig::Direction direction) {
  if (auto it = identities_.find(address); it != identities_.end() && it->second == identity) co_return true;
  co_return co_await stores_.identities->is_trusted_identity(address, identity, direction);
}

sig::StoreTask<std::optional<sig::IdentityKey>> StagedStores::get_identity(const Address& address) {
  if (auto it = identities_.find(address); it != identities_.end())
    co_return std::optional<sig::IdentityKey>(it->second);
  co_return co_await stores_.identities->get_identity(address);
}

sig::StoreTask<std::optional<sig::SessionRecord>> StagedStores::load_session(const Address& address) {
  if (auto it = sessions_.find(address); it != sessions_.end()) co_return std::optional<sig::SessionRecord>(it->second);
  co_return co_await stores_.sessions->load_session(address);
}

sig::StoreTask<void> StagedStores::store_session(const Address& address, const sig::SessionRecord& record) {
  sessions_.insert_or_assign(address, record);
  co_return sig::Result<void>{};
}

sig::StoreTask<sig::PreKeyRecord> StagedStores::get_pre_key(std::uint32_t id) {
  if (std::find(removed_pre_keys_.begin(), removed_pre_keys_.end(), id) != removed_pre_keys_.end()) {
    co_return std::unexpected(sig::SignalError::invalid_state("get_pre_key", "pre-key already used"));
  }
  co_return co_await stores_.pre_keys->get_pre_key(id);
}

sig::StoreTask<void> StagedStores::save_pre_key(std::uint32_t id, const sig::PreKeyRecord& record) {
  co_return co_await stores_.pre_keys->save_pre_key(id, record);
}

sig::StoreTask<void> StagedStores::remove_pre_key(std::uint32_t id) {
  removed_pre_keys_.push_back(id);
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
  for (const auto& [k, s, b] : kyber_uses_) {
    if (k == id && s == signed_pre_key_id && b == base_key) {
      co_return std::unexpected(
          sig::SignalError::invalid_state("mark_kyber_pre_key_used", "post-quantum pre-key reused"));
    }
  }
  kyber_uses_.emplace_back(id, signed_pre_key_id, base_key);
  co_return sig::Result<void>{};
}

sig::StoreTask<void> StagedStores::commit() {
  for (const auto& [id, signed_id, base_key] : kyber_uses_) {
    auto r = co_await stores_.kyber_pre_keys->mark_kyber_pre_key_used(id, signed_id, base_key);
    if (!r) co_return r;
  }
  for (std::uint32_t id : removed_pre_keys_) {
    auto r = co_await stores_.pre_keys->remove_pre_key(id);
    if (!r) co_return r;
  }
  for (const auto& [address, identity] : identities_) {
    auto r = co_await stores_.identities->save_identity(address, identity);
    if (!r) co_return std::unexpected(r.error());
  }
  for (const auto& [address, record] : sessions_) {
    auto r = co_await stores_.sessions->store_session(address, record);
    if (!r) co_return r;
  }
  for (const auto& [key, record] : sender_keys_) {
    auto r = co_await stores_.sender_keys->store_sender_key(key.first, key.second, record);
    if (!r) co_return r;
  }
  kyber_uses_.clear();
  removed_pre_keys_.clear();
  identities_.clear();
  sessions_.clear();
  sender_keys_.clear();
  co_return sig::Result<void>{};
}

}  // namespace brenik
