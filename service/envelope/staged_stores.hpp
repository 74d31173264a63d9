#pragma once
// The protocol stores of one envelope's decryption, staged: reads see the writes made so far, and
// nothing reaches the real stores until the whole envelope has been opened and `commit` runs. An
// envelope that fails anywhere (after the library's decryption too: padding, Content decoding,
// timestamps, its sender-key distribution) leaves sessions, identities, pre-keys and sender keys
// as they were.
//
// Staging may start on top of the changes of envelopes opened earlier and not yet written (a batch
// written together): reads then see those too, so that the second message of a session decrypts on
// the ratchet state the first one moved on. `changes` holds only this envelope's own.

#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "service/envelope/cipher.hpp"

namespace brenik {

class StagedStores final : public platform::signal::SenderKeyStore,
                           public platform::signal::IdentityKeyStore,
                           public platform::signal::SessionStore,
                           public platform::signal::PreKeyStore,
                           public platform::signal::SignedPreKeyStore,
                           public platform::signal::KyberPreKeyStore {
 public:
  template <class T>
  using Task = platform::signal::StoreTask<T>;
  using Address = platform::signal::ProtocolAddress;

  explicit StagedStores(const ProtocolStores& stores, const platform::signal::StoreChanges* earlier = nullptr)
      : stores_(stores), earlier_(earlier) {}

  Task<void> store_sender_key(const Address& sender, const platform::signal::DistributionId& id,
                              const platform::signal::SenderKeyRecord& record) override;
  Task<std::optional<platform::signal::SenderKeyRecord>> load_sender_key(
      const Address& sender, const platform::signal::DistributionId& id) override;

  Task<platform::signal::IdentityKeyPair> get_identity_key_pair() override;
  Task<std::uint32_t> get_local_registration_id() override;
  Task<platform::signal::IdentityChange> save_identity(const Address& address,
                                                       const platform::signal::IdentityKey& identity) override;
  // A key staged for the address (by this envelope or an earlier one of the batch) counts as the
  // stored one: get_identity gives it, and the real store's rule judges against it.
  Task<std::optional<platform::signal::IdentityKey>> get_identity(const Address& address) override;
  Task<bool> is_trusted_identity_given(const Address& address, const platform::signal::IdentityKey& identity,
                                       const std::optional<platform::signal::IdentityKey>& known,
                                       platform::signal::Direction direction) override;

  Task<std::optional<platform::signal::SessionRecord>> load_session(const Address& address) override;
  Task<void> store_session(const Address& address, const platform::signal::SessionRecord& record) override;

  Task<platform::signal::PreKeyRecord> get_pre_key(std::uint32_t id) override;
  Task<void> save_pre_key(std::uint32_t id, const platform::signal::PreKeyRecord& record) override;
  Task<void> remove_pre_key(std::uint32_t id) override;

  Task<platform::signal::SignedPreKeyRecord> get_signed_pre_key(std::uint32_t id) override;
  Task<void> save_signed_pre_key(std::uint32_t id, const platform::signal::SignedPreKeyRecord& record) override;

  Task<platform::signal::KyberPreKeyRecord> get_kyber_pre_key(std::uint32_t id) override;
  Task<void> save_kyber_pre_key(std::uint32_t id, const platform::signal::KyberPreKeyRecord& record) override;
  Task<void> mark_kyber_pre_key_used(std::uint32_t id, std::uint32_t signed_pre_key_id,
                                     const platform::signal::PublicKey& base_key) override;

  // Writes what was staged to the real stores: in one transaction where the stores can take the
  // whole set at once (ProtocolStores::commit), else one by one: post-quantum pre-key uses first
  // (the store may refuse a reused last-resort key, and then nothing else is written), then
  // one-time pre-key removals, identities, sessions and sender keys.
  Task<void> commit();

  // What has been staged so far, for a caller that writes it itself; `take_changes` leaves none.
  const platform::signal::StoreChanges& changes() const { return changes_; }
  platform::signal::StoreChanges take_changes() { return std::exchange(changes_, {}); }

 private:
  bool pre_key_removed(std::uint32_t id) const;
  bool kyber_use_staged(std::uint32_t id, std::uint32_t signed_pre_key_id,
                        const platform::signal::PublicKey& base_key) const;

  ProtocolStores stores_;
  const platform::signal::StoreChanges* earlier_ = nullptr;  // staged before this envelope; read only
  platform::signal::StoreChanges changes_;
};

// Adds `later` (the changes of a later envelope) on top of `into`: later records replace earlier
// ones, pre-key uses add up.
void merge_store_changes(platform::signal::StoreChanges& into, platform::signal::StoreChanges later);

}  // namespace brenik
