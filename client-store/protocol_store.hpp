#pragma once
// The protocol stores of one account identity: the six store interfaces of the Signal Protocol
// library over quarnet.db, plus the session, key-id and last-resort operations that the account's
// own code calls directly. Every statement binds the store's identity ("aci" or "pni") and touches
// only that identity's rows.

#include <cstdint>
#include <optional>
#include <vector>

#include "client-store/client_store.hpp"
#include "client-store/ids.hpp"
#include "platform/signal/stores.hpp"

namespace quarnet {

enum class StoreIdentity : std::uint8_t { Aci, Pni };

inline const char* store_identity_text(StoreIdentity identity) {
  return identity == StoreIdentity::Pni ? "pni" : "aci";
}

class ClientProtocolStore final : public platform::signal::SenderKeyStore,
                                  public platform::signal::SessionStore,
                                  public platform::signal::AccountKeyStore {
 public:
  template <class T>
  using Task = platform::signal::StoreTask<T>;
  using ProtocolAddress = platform::signal::ProtocolAddress;

  ClientProtocolStore(ClientStore store, StoreIdentity identity) : store_(std::move(store)), identity_(identity) {}

  StoreIdentity identity() const { return identity_; }

  // Sender keys.
  Task<void> store_sender_key(const ProtocolAddress& sender, const platform::signal::DistributionId& distribution_id,
                              const platform::signal::SenderKeyRecord& record) override;
  Task<std::optional<platform::signal::SenderKeyRecord>> load_sender_key(
      const ProtocolAddress& sender, const platform::signal::DistributionId& distribution_id) override;

  // Identity keys. The local registration id is the identity's own: the ACI's registration id for
  // the ACI store, the PNI's for the PNI store. A changed remote key is accepted (the store was
  // opened to accept them), reported as Replaced and logged at INFO with the address only.
  Task<platform::signal::IdentityKeyPair> get_identity_key_pair() override;
  Task<std::uint32_t> get_local_registration_id() override;
  Task<platform::signal::IdentityChange> save_identity(const ProtocolAddress& address,
                                                       const platform::signal::IdentityKey& identity) override;
  Task<std::optional<platform::signal::IdentityKey>> get_identity(const ProtocolAddress& address) override;
  // A first contact is trusted with a WARN naming the address.
  Task<bool> is_trusted_identity_given(const ProtocolAddress& address, const platform::signal::IdentityKey& identity,
                                       const std::optional<platform::signal::IdentityKey>& known,
                                       platform::signal::Direction direction) override;

  // Sessions.
  Task<std::optional<platform::signal::SessionRecord>> load_session(const ProtocolAddress& address) override;
  Task<void> store_session(const ProtocolAddress& address, const platform::signal::SessionRecord& record) override;
  // Devices other than 1 of the service id that have a session; ids outside 1 to 127 are skipped.
  Task<std::vector<platform::signal::DeviceId>> sub_device_sessions(const ServiceId& service_id);
  Task<void> delete_session(const ProtocolAddress& address);

  // One-time pre-keys.
  Task<platform::signal::PreKeyRecord> get_pre_key(std::uint32_t pre_key_id) override;
  Task<void> save_pre_key(std::uint32_t pre_key_id, const platform::signal::PreKeyRecord& record) override;
  Task<void> remove_pre_key(std::uint32_t pre_key_id) override;

  // Key ids and counts for the account's pre-key upkeep.
  Task<std::uint32_t> next_pre_key_id() override;
  Task<std::uint32_t> next_kyber_pre_key_id() override;
  Task<std::optional<std::uint32_t>> max_signed_pre_key_id() override;
  Task<std::uint32_t> next_signed_pre_key_id() override;
  Task<std::size_t> kyber_pre_key_count() override;
  Task<std::size_t> signed_pre_key_count() override;

  // Signed pre-keys.
  Task<platform::signal::SignedPreKeyRecord> get_signed_pre_key(std::uint32_t signed_pre_key_id) override;
  Task<void> save_signed_pre_key(std::uint32_t signed_pre_key_id,
                                 const platform::signal::SignedPreKeyRecord& record) override;

  // Post-quantum pre-keys.
  Task<platform::signal::KyberPreKeyRecord> get_kyber_pre_key(std::uint32_t kyber_pre_key_id) override;
  Task<void> save_kyber_pre_key(std::uint32_t kyber_pre_key_id,
                                const platform::signal::KyberPreKeyRecord& record) override;
  Task<void> mark_kyber_pre_key_used(std::uint32_t kyber_pre_key_id, std::uint32_t signed_pre_key_id,
                                     const platform::signal::PublicKey& base_key) override;
  Task<void> save_last_resort_kyber_pre_key(std::uint32_t kyber_pre_key_id,
                                            const platform::signal::KyberPreKeyRecord& record) override;
  Task<std::vector<platform::signal::KyberPreKeyRecord>> last_resort_kyber_pre_keys() override;
  Task<std::optional<std::uint32_t>> max_last_resort_kyber_pre_key_id() override;

  // Writes one message's changes in one transaction (protocol_changes.cpp): all of them or none.
  Task<void> commit_changes(const platform::signal::StoreChanges& changes);

 private:
  ClientStore store_;
  StoreIdentity identity_;
};

}  // namespace quarnet
