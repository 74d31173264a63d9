/*
 * Holds back the store writes of one decryption and answers reads from them before asking the real
 * stores. A written session, identity or sender key, a pre-key removal and a post-quantum pre-key
 * use go into changes_; reads of these look there, then in earlier_, then in stores_. commit
 * writes changes_ alone, so whoever passed earlier changes must write those itself.
 * merge_store_changes builds such an earlier set from the changes of successive envelopes. The set
 * behind earlier_ is not owned and must outlive its use here.
 */
#include "service/envelope/staged_stores.hpp"

#include <algorithm>

namespace brenik {

namespace sig = platform::signal;

namespace {

// The staged record under `key`: this envelope's own first, then the earlier envelopes'.
template <class Map, class Key>
const typename Map::mapped_type* staged(const Map& own, const Map* earlier, const Key& key) {
  // This envelope's record wins because it is the newer state; for a session, taking the earlier
  // one would step the ratchet back. The pointer leads into the map, so callers copy the record
  // before anything is staged again.
  if (auto it = own.find(key); it != own.end()) return &it->second;
  if (earlier) {
    if (auto it = earlier->find(key); it != earlier->end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

// A removal is only a number on a list until it is written, so the real store may still hold the
// key; this check is what tells get_pre_key that it is spent.
bool StagedStores::pre_key_removed(std::uint32_t id) const {
  auto removed = [id](const sig::StoreChanges& changes) {
    return std::find(changes.removed_pre_keys.begin(), changes.removed_pre_keys.end(), id) !=
           changes.removed_pre_keys.end();
  };
  return removed(changes_) || (earlier_ && removed(*earlier_));
}

// A use is the same only when all three parts match: with (2, 1, A) staged, (2, 1, A) is found and
// (2, 1, B) is not, so one key can serve different base keys.
bool StagedStores::kyber_use_staged(std::uint32_t id, std::uint32_t signed_pre_key_id,
                                    const sig::PublicKey& base_key) const {
  auto used = [&](const sig::StoreChanges& changes) {
    return std::any_of(changes.kyber_uses.begin(), changes.kyber_uses.end(), [&](const auto& use) {
      const auto& [k, s, b] = use;
      return k == id && s == signed_pre_key_id && b == base_key;
    });
  };
  return used(changes_) || (earlier_ && used(*earlier_));
}

// Records are keyed, so the later one overwrites, while uses and removals are appended without a
// search for duplicates. Call it in the order the envelopes were opened: merged the other way
// round, an older session would replace a newer one.
void merge_store_changes(sig::StoreChanges& into, sig::StoreChanges later) {
  for (auto& use : later.kyber_uses) into.kyber_uses.push_back(std::move(use));
  into.removed_pre_keys.insert(into.removed_pre_keys.end(), later.removed_pre_keys.begin(),
                               later.removed_pre_keys.end());
  for (auto& [address, key] : later.identities) into.identities.insert_or_assign(address, std::move(key));
  for (auto& [address, record] : later.sessions) into.sessions.insert_or_assign(address, std::move(record));
  for (auto& [key, record] : later.sender_keys) into.sender_keys.insert_or_assign(key, std::move(record));
}

sig::StoreTask<void> StagedStores::store_sender_key(const Address& sender, const sig::DistributionId& id,
                                                    const sig::SenderKeyRecord& record) {
  changes_.sender_keys.insert_or_assign({sender, id}, record);
  co_return sig::Result<void>{};
}

sig::StoreTask<std::optional<sig::SenderKeyRecord>> StagedStores::load_sender_key(const Address& sender,
                                                                                  const sig::DistributionId& id) {
  if (const auto* record =
          staged(changes_.sender_keys, earlier_ ? &earlier_->sender_keys : nullptr, std::pair{sender, id})) {
    co_return std::optional<sig::SenderKeyRecord>(*record);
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
  // Asked before the new key is staged, since get_identity reads changes_ first and would
  // otherwise find the key just put there and could not answer New.
  auto known = co_await get_identity(address);
  if (!known) co_return std::unexpected(known.error());
  changes_.identities.insert_or_assign(address, identity);
  co_return *known ? sig::IdentityChange::Replaced : sig::IdentityChange::New;
}

sig::StoreTask<bool> StagedStores::is_trusted_identity_given(const Address& address, const sig::IdentityKey& identity,
                                                             const std::optional<sig::IdentityKey>& known,
                                                             sig::Direction direction) {
  auto judging = stores_.identities->is_trusted_identity_given(address, identity, known, direction);
  co_return co_await std::move(judging);
}

sig::StoreTask<std::optional<sig::IdentityKey>> StagedStores::get_identity(const Address& address) {
  if (const auto* key = staged(changes_.identities, earlier_ ? &earlier_->identities : nullptr, address))
    co_return std::optional<sig::IdentityKey>(*key);
  co_return co_await stores_.identities->get_identity(address);
}

sig::StoreTask<std::optional<sig::SessionRecord>> StagedStores::load_session(const Address& address) {
  if (const auto* record = staged(changes_.sessions, earlier_ ? &earlier_->sessions : nullptr, address))
    co_return std::optional<sig::SessionRecord>(*record);
  co_return co_await stores_.sessions->load_session(address);
}

sig::StoreTask<void> StagedStores::store_session(const Address& address, const sig::SessionRecord& record) {
  changes_.sessions.insert_or_assign(address, record);
  co_return sig::Result<void>{};
}

sig::StoreTask<sig::PreKeyRecord> StagedStores::get_pre_key(std::uint32_t id) {
  if (pre_key_removed(id)) {
    co_return std::unexpected(sig::SignalError::invalid_state("get_pre_key", "pre-key already used"));
  }
  co_return co_await stores_.pre_keys->get_pre_key(id);
}

// Passed straight to the real store and not staged, so commit has no part in it; the same goes for
// the signed and post-quantum pre-keys saved below.
sig::StoreTask<void> StagedStores::save_pre_key(std::uint32_t id, const sig::PreKeyRecord& record) {
  co_return co_await stores_.pre_keys->save_pre_key(id, record);
}

sig::StoreTask<void> StagedStores::remove_pre_key(std::uint32_t id) {
  // Nothing is looked up here: an error from the real store's own remove_pre_key comes to light
  // only in commit.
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
  // Catches a reuse within this envelope or the batch, which the real store has not been told of
  // yet; a use it recorded before is for the store itself to judge when commit reaches it.
  if (kyber_use_staged(id, signed_pre_key_id, base_key)) {
    co_return std::unexpected(
        sig::SignalError::invalid_state("mark_kyber_pre_key_used", "post-quantum pre-key reused"));
  }
  changes_.kyber_uses.emplace_back(id, signed_pre_key_id, base_key);
  co_return sig::Result<void>{};
}

sig::StoreTask<void> StagedStores::commit() {
  if (changes_.empty()) co_return sig::Result<void>{};
  if (stores_.commit) {
    // The stores take the whole set in one call; after a failure changes_ keeps the staged set.
    auto r = co_await stores_.commit(changes_);
    if (!r) co_return r;
    changes_ = {};
    co_return sig::Result<void>{};
  }
  // Without such a call the writes go one at a time and the first failure stops them; what was
  // written before it stays written, and changes_ is not cleared.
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
    // save_identity answers with an IdentityChange, so its result cannot be returned as it is and
    // only the error is passed on.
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
