#pragma once
// One session state, as a session record keeps it (protobuf SessionStructure), and the record
// operations the session code and its callers need: the current state, its version and
// registration ids, whether it can send, and archiving a replaced state.
//
// SessionStructure: 1 session_version, 2 local_identity_public, 3 remote_identity_public,
// 4 root_key, 5 previous_counter, 6 sender_chain, 7 receiver_chains (repeated),
// 9 pending_pre_key, 10 remote_registration_id, 11 local_registration_id, 12 needs_refresh,
// 13 alice_base_key, 14 pending_kyber_pre_key, 15 pq_ratchet_state (the post-quantum ratchet's
// state, spqr/ratchet.hpp; kept here as bytes, decoded by the session code per message).
// Chain: 1 sender_ratchet_key, 2 sender_ratchet_key_private, 3 chain_key {1 index, 2 key},
// 4 message_keys (repeated {1 index, 5 seed}).
// PendingPreKey: 1 pre_key_id (optional), 2 base_key, 3 signed_pre_key_id, 4 timestamp (seconds).
// PendingKyberPreKey: 1 pre_key_id, 2 ciphertext (with its key-type byte).

#include <chrono>
#include <optional>
#include <vector>

#include "platform/signal/identity_key.hpp"
#include "platform/signal/session_record.hpp"

namespace platform::signal {

// Bounds on what a session keeps: receiving chains, skipped message keys per chain, how far a
// message may jump ahead in one chain, and archived previous states per record.
inline constexpr std::size_t kMaxReceiverChains = 5;
inline constexpr std::size_t kMaxMessageKeys = 2000;
inline constexpr std::uint32_t kMaxForwardJumps = 25000;
inline constexpr std::size_t kMaxArchivedStates = 40;
// An unacknowledged session (its first messages are still pre-key messages) stops being usable
// for sending this long after it was set up; the sender must fetch a new bundle.
inline constexpr std::chrono::milliseconds kMaxUnacknowledgedSessionAge{std::chrono::hours(24 * 30)};

struct MessageKeySeed {
  std::uint32_t index = 0;
  Bytes seed;
  ~MessageKeySeed() { secure_wipe(seed); }
  MessageKeySeed() = default;
  MessageKeySeed(std::uint32_t i, Bytes s) : index(i), seed(std::move(s)) {}
  MessageKeySeed(const MessageKeySeed&) = default;
  MessageKeySeed(MessageKeySeed&&) = default;
  MessageKeySeed& operator=(const MessageKeySeed&) = default;
  MessageKeySeed& operator=(MessageKeySeed&&) = default;
};

struct ChainState {
  Bytes ratchet_key;          // serialised public key
  Bytes ratchet_private_key;  // sending chain only
  std::uint32_t index = 0;
  Bytes chain_key;
  std::vector<MessageKeySeed> message_keys;  // skipped messages of a receiving chain, oldest first

  ChainState() = default;
  ChainState(const ChainState&) = default;
  ChainState(ChainState&&) = default;
  ChainState& operator=(const ChainState&) = default;
  ChainState& operator=(ChainState&&) = default;
  ~ChainState();
};

struct PendingPreKey {
  std::optional<std::uint32_t> pre_key_id;
  std::uint32_t signed_pre_key_id = 0;
  Bytes base_key;
  std::uint64_t timestamp_seconds = 0;
};

struct PendingKyberPreKey {
  std::uint32_t pre_key_id = 0;
  Bytes ciphertext;
};

struct SessionState {
  std::uint32_t session_version = 0;
  Bytes local_identity;
  Bytes remote_identity;
  Bytes root_key;
  std::uint32_t previous_counter = 0;
  std::optional<ChainState> sender_chain;
  std::vector<ChainState> receiver_chains;  // oldest first
  std::optional<PendingPreKey> pending_pre_key;
  std::uint32_t remote_registration_id = 0;
  std::uint32_t local_registration_id = 0;
  bool needs_refresh = false;
  Bytes alice_base_key;
  std::optional<PendingKyberPreKey> pending_kyber_pre_key;
  Bytes pq_ratchet_state;

  SessionState() = default;
  SessionState(const SessionState&) = default;
  SessionState(SessionState&&) = default;
  SessionState& operator=(const SessionState&) = default;
  SessionState& operator=(SessionState&&) = default;
  ~SessionState();

  // Malformed protobuf: invalid protobuf encoding.
  static Result<SessionState> decode(ByteView bytes);
  Bytes encode() const;

  Result<IdentityKey> remote_identity_key() const;
  Result<IdentityKey> local_identity_key() const;
  // The receiving chain for a sender ratchet key, if the state has one.
  ChainState* find_receiver_chain(const PublicKey& ratchet_key);
  // Adds a receiving chain, dropping the oldest beyond kMaxReceiverChains.
  void add_receiver_chain(const PublicKey& ratchet_key, ByteView chain_key);
  // Sending is possible: a sending chain, the post-quantum ratchet's state (as the reference
  // requires; no message is sent without it) and, for an unacknowledged session, not past its
  // age limit.
  bool has_usable_sender_chain(std::chrono::system_clock::time_point now) const;
};

// The record's current state, decoded; nothing when it has none.
Result<std::optional<SessionState>> current_session_state(const SessionRecord& record);

// The current state's version (a stored 0 reads as 2), registration ids and usability. Without
// a current state the first three fail with an invalid-state error and the last is false.
Result<std::uint32_t> session_version(const SessionRecord& record);
Result<std::uint32_t> remote_registration_id(const SessionRecord& record);
Result<std::uint32_t> local_registration_id(const SessionRecord& record);
Result<bool> has_usable_sender_chain(const SessionRecord& record, std::chrono::system_clock::time_point now);

// Moves the current state (if any) to the front of the previous states, dropping the oldest
// beyond kMaxArchivedStates.
void archive_current_state(SessionRecord& record);
// Archives the current state and makes `state` current.
void promote_state(SessionRecord& record, const SessionState& state);

}  // namespace platform::signal
