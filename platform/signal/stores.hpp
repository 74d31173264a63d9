#pragma once
// The six stores through which the library reads and writes its state (and the account's view of
// the key stores, AccountKeyStore). Each operation is a
// coroutine on the caller's io_context; the client store implements them over SQLite, the
// in-memory versions (in_memory_stores.hpp) serve tests. Operations stand in the order the
// library's interface tables list them.

#include <array>
#include <map>
#include <tuple>
#include <utility>
#include <vector>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "platform/signal/address.hpp"
#include "platform/signal/identity_key.hpp"
#include "platform/signal/kyber_pre_key_record.hpp"
#include "platform/signal/pre_key_record.hpp"
#include "platform/signal/sender_key_record.hpp"
#include "platform/signal/session_record.hpp"
#include "platform/signal/signed_pre_key_record.hpp"

namespace platform::signal {

template <typename T>
using StoreTask = boost::asio::awaitable<Result<T>>;

// A group's distribution id: a UUID as its 16 bytes in standard order.
using DistributionId = std::array<std::uint8_t, 16>;

enum class Direction { Sending, Receiving };

// What saving a remote identity did: stored it for the first time, or replaced the stored key
// (also when the stored key was equal).
enum class IdentityChange { New, Replaced };

class SenderKeyStore {
 public:
  virtual ~SenderKeyStore() = default;
  virtual StoreTask<void> store_sender_key(const ProtocolAddress& sender, const DistributionId& distribution_id,
                                           const SenderKeyRecord& record) = 0;
  virtual StoreTask<std::optional<SenderKeyRecord>> load_sender_key(const ProtocolAddress& sender,
                                                                    const DistributionId& distribution_id) = 0;
};

class IdentityKeyStore {
 public:
  virtual ~IdentityKeyStore() = default;
  virtual StoreTask<IdentityKeyPair> get_identity_key_pair() = 0;
  virtual StoreTask<std::uint32_t> get_local_registration_id() = 0;
  virtual StoreTask<IdentityChange> save_identity(const ProtocolAddress& address, const IdentityKey& identity) = 0;
  virtual StoreTask<std::optional<IdentityKey>> get_identity(const ProtocolAddress& address) = 0;

  // Whether `identity` is trusted for `address` when `known` is the key kept for it (none: a
  // first contact): the store's rule, whatever it keeps. Stores that hold changes back before
  // writing them (a batch of envelopes) ask it with the key they hold, and so judge a key as the
  // store will once their changes are written.
  virtual StoreTask<bool> is_trusted_identity_given(const ProtocolAddress& address, const IdentityKey& identity,
                                                    const std::optional<IdentityKey>& known, Direction direction) = 0;

  // Whether `identity` is trusted for `address`: the store's rule against the key get_identity gives.
  StoreTask<bool> is_trusted_identity(const ProtocolAddress& address, const IdentityKey& identity,
                                      Direction direction) {
    auto looking = get_identity(address);
    auto known = co_await std::move(looking);
    if (!known) co_return std::unexpected(known.error());
    auto judging = is_trusted_identity_given(address, identity, *known, direction);
    co_return co_await std::move(judging);
  }
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual StoreTask<std::optional<SessionRecord>> load_session(const ProtocolAddress& address) = 0;
  virtual StoreTask<void> store_session(const ProtocolAddress& address, const SessionRecord& record) = 0;
};

class PreKeyStore {
 public:
  virtual ~PreKeyStore() = default;
  virtual StoreTask<PreKeyRecord> get_pre_key(std::uint32_t pre_key_id) = 0;
  virtual StoreTask<void> save_pre_key(std::uint32_t pre_key_id, const PreKeyRecord& record) = 0;
  virtual StoreTask<void> remove_pre_key(std::uint32_t pre_key_id) = 0;
};

class SignedPreKeyStore {
 public:
  virtual ~SignedPreKeyStore() = default;
  virtual StoreTask<SignedPreKeyRecord> get_signed_pre_key(std::uint32_t signed_pre_key_id) = 0;
  virtual StoreTask<void> save_signed_pre_key(std::uint32_t signed_pre_key_id, const SignedPreKeyRecord& record) = 0;
};

class KyberPreKeyStore {
 public:
  virtual ~KyberPreKeyStore() = default;
  virtual StoreTask<KyberPreKeyRecord> get_kyber_pre_key(std::uint32_t kyber_pre_key_id) = 0;
  virtual StoreTask<void> save_kyber_pre_key(std::uint32_t kyber_pre_key_id, const KyberPreKeyRecord& record) = 0;
  // A one-time key is removed; a use of a last-resort key is recorded and a second use with the
  // same signed pre-key and base key is refused.
  virtual StoreTask<void> mark_kyber_pre_key_used(std::uint32_t kyber_pre_key_id, std::uint32_t signed_pre_key_id,
                                                  const PublicKey& base_key) = 0;
};

// The keys of one account identity as the account's upkeep needs them: its identity key pair and
// its three kinds of pre-keys, with the ids to hand out next, how many keys are kept, and the
// last-resort post-quantum keys. Linking generates and uploads keys through it; the pre-key
// refresh compares and replaces them.
class AccountKeyStore : public IdentityKeyStore, public PreKeyStore, public SignedPreKeyStore, public KyberPreKeyStore {
 public:
  virtual StoreTask<std::uint32_t> next_pre_key_id() = 0;
  virtual StoreTask<std::uint32_t> next_signed_pre_key_id() = 0;
  virtual StoreTask<std::uint32_t> next_kyber_pre_key_id() = 0;
  virtual StoreTask<std::optional<std::uint32_t>> max_signed_pre_key_id() = 0;
  virtual StoreTask<std::size_t> signed_pre_key_count() = 0;
  virtual StoreTask<std::size_t> kyber_pre_key_count() = 0;
  virtual StoreTask<void> save_last_resort_kyber_pre_key(std::uint32_t kyber_pre_key_id,
                                                         const KyberPreKeyRecord& record) = 0;
  virtual StoreTask<std::vector<KyberPreKeyRecord>> last_resort_kyber_pre_keys() = 0;
  virtual StoreTask<std::optional<std::uint32_t>> max_last_resort_kyber_pre_key_id() = 0;
};

// The changes that decrypting one message makes to the stores, held back until the message has
// been dealt with and then written together: post-quantum pre-key uses, one-time pre-key removals,
// remote identities, sessions and sender keys.
struct StoreChanges {
  std::vector<std::tuple<std::uint32_t, std::uint32_t, PublicKey>> kyber_uses;  // key id, signed id, base key
  std::vector<std::uint32_t> removed_pre_keys;
  std::map<ProtocolAddress, IdentityKey> identities;
  std::map<ProtocolAddress, SessionRecord> sessions;
  std::map<std::pair<ProtocolAddress, DistributionId>, SenderKeyRecord> sender_keys;

  bool empty() const {
    return kyber_uses.empty() && removed_pre_keys.empty() && identities.empty() && sessions.empty() &&
           sender_keys.empty();
  }
};

}  // namespace platform::signal
