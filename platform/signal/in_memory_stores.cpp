/*
 * Backs the session code's store interfaces with maps and sets that live as long as the object.
 * Records go in serialised and come out through a fresh decode, so a caller's later changes to a
 * record reach the store only by storing it again; identity keys are kept as values. The interface
 * methods are coroutines that await nothing themselves. A plain function beside them marks a
 * post-quantum key as reusable, and that mark decides whether using the key deletes it or records
 * the base key it was used with.
 */
#include "platform/signal/in_memory_stores.hpp"

namespace platform::signal {

namespace {

// Records are kept serialised, as a real store keeps them, so every load decodes afresh.
template <typename Record>
Result<Record> load_record(const std::map<std::uint32_t, Bytes>& table, std::uint32_t id, const char* call,
                           const char* what) {
  auto it = table.find(id);
  if (it == table.end()) {
    // The caller passes its own method name and the kind of record for the error text, so a
    // missing pre key 7 reads "no pre key with id 7".
    return std::unexpected(
        SignalError::invalid_state(call, std::string("no ") + what + " with id " + std::to_string(id)));
  }
  return Record::deserialize(it->second);
}

}  // namespace

StoreTask<void> InMemorySignalProtocolStore::store_sender_key(const ProtocolAddress& sender,
                                                              const DistributionId& distribution_id,
                                                              const SenderKeyRecord& record) {
  // The map key is the pair, so a sender has one record per distribution, and storing again
  // replaces the earlier one.
  sender_keys_.insert_or_assign({sender, distribution_id}, record.serialize());
  co_return Result<void>{};
}

StoreTask<std::optional<SenderKeyRecord>> InMemorySignalProtocolStore::load_sender_key(
    const ProtocolAddress& sender, const DistributionId& distribution_id) {
  auto it = sender_keys_.find({sender, distribution_id});
  // Absence is an empty optional, while stored bytes that fail to decode are an error; callers
  // have to tell the two apart.
  if (it == sender_keys_.end()) co_return std::optional<SenderKeyRecord>{};
  auto record = SenderKeyRecord::deserialize(it->second);
  if (!record) co_return std::unexpected(record.error());
  co_return std::optional<SenderKeyRecord>(std::move(*record));
}

StoreTask<IdentityKeyPair> InMemorySignalProtocolStore::get_identity_key_pair() { co_return identity_; }

StoreTask<std::uint32_t> InMemorySignalProtocolStore::get_local_registration_id() { co_return registration_id_; }

StoreTask<IdentityChange> InMemorySignalProtocolStore::save_identity(const ProtocolAddress& address,
                                                                     const IdentityKey& identity) {
  // The flag says whether the name had no entry before this write; a lookup made afterwards would
  // find one either way.
  auto [it, inserted] = identities_.insert_or_assign(address.name(), identity);
  (void)it;
  co_return inserted ? IdentityChange::New : IdentityChange::Replaced;
}

StoreTask<bool> InMemorySignalProtocolStore::is_trusted_identity_given(const ProtocolAddress&,
                                                                       const IdentityKey& identity,
                                                                       const std::optional<IdentityKey>& known,
                                                                       Direction) {
  // The caller supplies the known key, so the identity map is not consulted, and sending and
  // receiving are judged alike.
  co_return !known || *known == identity;
}

StoreTask<std::optional<IdentityKey>> InMemorySignalProtocolStore::get_identity(const ProtocolAddress& address) {
  auto it = identities_.find(address.name());
  if (it == identities_.end()) co_return std::optional<IdentityKey>{};
  co_return std::optional<IdentityKey>(it->second);
}

StoreTask<std::optional<SessionRecord>> InMemorySignalProtocolStore::load_session(const ProtocolAddress& address) {
  // Sessions go by the whole address but identities by its name alone, so the devices of one
  // account have separate sessions and share an identity key.
  auto it = sessions_.find(address);
  if (it == sessions_.end()) co_return std::optional<SessionRecord>{};
  auto record = SessionRecord::deserialize(it->second);
  if (!record) co_return std::unexpected(record.error());
  co_return std::optional<SessionRecord>(std::move(*record));
}

StoreTask<void> InMemorySignalProtocolStore::store_session(const ProtocolAddress& address,
                                                           const SessionRecord& record) {
  sessions_.insert_or_assign(address, record.serialize());
  co_return Result<void>{};
}

StoreTask<PreKeyRecord> InMemorySignalProtocolStore::get_pre_key(std::uint32_t pre_key_id) {
  // The lookup's result becomes the coroutine's own, so a missing id or a failed decode reaches
  // the awaiting caller as an error.
  co_return load_record<PreKeyRecord>(pre_keys_, pre_key_id, "get_pre_key", "pre key");
}

StoreTask<void> InMemorySignalProtocolStore::save_pre_key(std::uint32_t pre_key_id, const PreKeyRecord& record) {
  pre_keys_.insert_or_assign(pre_key_id, record.serialize());
  co_return Result<void>{};
}

StoreTask<void> InMemorySignalProtocolStore::remove_pre_key(std::uint32_t pre_key_id) {
  // Erasing an absent id does nothing, so removing the same key twice succeeds both times.
  pre_keys_.erase(pre_key_id);
  co_return Result<void>{};
}

StoreTask<SignedPreKeyRecord> InMemorySignalProtocolStore::get_signed_pre_key(std::uint32_t signed_pre_key_id) {
  co_return load_record<SignedPreKeyRecord>(signed_pre_keys_, signed_pre_key_id, "get_signed_pre_key",
                                            "signed pre key");
}

StoreTask<void> InMemorySignalProtocolStore::save_signed_pre_key(std::uint32_t signed_pre_key_id,
                                                                 const SignedPreKeyRecord& record) {
  signed_pre_keys_.insert_or_assign(signed_pre_key_id, record.serialize());
  co_return Result<void>{};
}

StoreTask<KyberPreKeyRecord> InMemorySignalProtocolStore::get_kyber_pre_key(std::uint32_t kyber_pre_key_id) {
  co_return load_record<KyberPreKeyRecord>(kyber_pre_keys_, kyber_pre_key_id, "get_kyber_pre_key", "kyber pre key");
}

StoreTask<void> InMemorySignalProtocolStore::save_kyber_pre_key(std::uint32_t kyber_pre_key_id,
                                                                const KyberPreKeyRecord& record) {
  // The last-resort mark lives in a separate set, which this write leaves as it was.
  kyber_pre_keys_.insert_or_assign(kyber_pre_key_id, record.serialize());
  co_return Result<void>{};
}

void InMemorySignalProtocolStore::save_last_resort_kyber_pre_key(std::uint32_t kyber_pre_key_id,
                                                                 const KyberPreKeyRecord& record) {
  kyber_pre_keys_.insert_or_assign(kyber_pre_key_id, record.serialize());
  // Without this entry the first use of the key would erase it, as happens to keys saved only
  // through save_kyber_pre_key.
  last_resort_ids_.insert(kyber_pre_key_id);
}

StoreTask<void> InMemorySignalProtocolStore::mark_kyber_pre_key_used(std::uint32_t kyber_pre_key_id,
                                                                     std::uint32_t signed_pre_key_id,
                                                                     const PublicKey& base_key) {
  // Besides ids that were never saved, this catches the second use of a one-time key, because the
  // first use erased it below.
  if (!kyber_pre_keys_.contains(kyber_pre_key_id)) {
    co_return std::unexpected(SignalError::invalid_state(
        "mark_kyber_pre_key_used", "no kyber pre key with id " + std::to_string(kyber_pre_key_id)));
  }
  if (!last_resort_ids_.contains(kyber_pre_key_id)) {
    kyber_pre_keys_.erase(kyber_pre_key_id);
    co_return Result<void>{};
  }
  // A last-resort key stays, so the triple of both key ids and the base key is remembered instead,
  // and insert reports false for one already present. With kyber id 5 and signed id 2, a base key
  // is accepted once and then refused; the same base key with signed id 3 is a new triple and
  // passes.
  if (!base_keys_seen_.insert({kyber_pre_key_id, signed_pre_key_id, base_key}).second) {
    co_return std::unexpected(SignalError::invalid_message("PreKey", "reused base key"));
  }
  co_return Result<void>{};
}

}  // namespace platform::signal
