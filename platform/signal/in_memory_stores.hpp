#pragma once
// All six stores kept in memory, for tests and for the session code's own checks. They follow
// the client store's rules where those are visible to the library: errors for missing keys,
// one-time post-quantum keys removed on use, reused last-resort base keys refused.

#include <map>
#include <set>
#include <tuple>

#include "platform/signal/stores.hpp"

namespace platform::signal {

class InMemorySignalProtocolStore final : public SenderKeyStore,
                                          public IdentityKeyStore,
                                          public SessionStore,
                                          public PreKeyStore,
                                          public SignedPreKeyStore,
                                          public KyberPreKeyStore {
 public:
  InMemorySignalProtocolStore(IdentityKeyPair identity, std::uint32_t registration_id)
      : identity_(std::move(identity)), registration_id_(registration_id) {}

  StoreTask<void> store_sender_key(const ProtocolAddress& sender, const DistributionId& distribution_id,
                                   const SenderKeyRecord& record) override;
  StoreTask<std::optional<SenderKeyRecord>> load_sender_key(const ProtocolAddress& sender,
                                                            const DistributionId& distribution_id) override;

  StoreTask<IdentityKeyPair> get_identity_key_pair() override;
  StoreTask<std::uint32_t> get_local_registration_id() override;
  StoreTask<IdentityChange> save_identity(const ProtocolAddress& address, const IdentityKey& identity) override;
  StoreTask<std::optional<IdentityKey>> get_identity(const ProtocolAddress& address) override;
  // Trusted when nothing is known for the name or the known key is the same: a changed key is refused.
  StoreTask<bool> is_trusted_identity_given(const ProtocolAddress& address, const IdentityKey& identity,
                                            const std::optional<IdentityKey>& known, Direction direction) override;

  StoreTask<std::optional<SessionRecord>> load_session(const ProtocolAddress& address) override;
  StoreTask<void> store_session(const ProtocolAddress& address, const SessionRecord& record) override;

  StoreTask<PreKeyRecord> get_pre_key(std::uint32_t pre_key_id) override;
  StoreTask<void> save_pre_key(std::uint32_t pre_key_id, const PreKeyRecord& record) override;
  StoreTask<void> remove_pre_key(std::uint32_t pre_key_id) override;

  StoreTask<SignedPreKeyRecord> get_signed_pre_key(std::uint32_t signed_pre_key_id) override;
  StoreTask<void> save_signed_pre_key(std::uint32_t signed_pre_key_id, const SignedPreKeyRecord& record) override;

  StoreTask<KyberPreKeyRecord> get_kyber_pre_key(std::uint32_t kyber_pre_key_id) override;
  StoreTask<void> save_kyber_pre_key(std::uint32_t kyber_pre_key_id, const KyberPreKeyRecord& record) override;
  StoreTask<void> mark_kyber_pre_key_used(std::uint32_t kyber_pre_key_id, std::uint32_t signed_pre_key_id,
                                          const PublicKey& base_key) override;

  // Not part of the library's interface: stores a key that stays after use.
  void save_last_resort_kyber_pre_key(std::uint32_t kyber_pre_key_id, const KyberPreKeyRecord& record);

 private:
  IdentityKeyPair identity_;
  std::uint32_t registration_id_;
  std::map<std::pair<ProtocolAddress, DistributionId>, Bytes> sender_keys_;
  std::map<std::string, IdentityKey> identities_;  // by address name: all devices share one key
  std::map<ProtocolAddress, Bytes> sessions_;
  std::map<std::uint32_t, Bytes> pre_keys_;
  std::map<std::uint32_t, Bytes> signed_pre_keys_;
  std::map<std::uint32_t, Bytes> kyber_pre_keys_;
  std::set<std::uint32_t> last_resort_ids_;
  std::set<std::tuple<std::uint32_t, std::uint32_t, PublicKey>> base_keys_seen_;
};

}  // namespace platform::signal
