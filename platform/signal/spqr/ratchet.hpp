#pragma once
// The sparse post-quantum ratchet (SPQR, the "ML-KEM Braid"), version 1, as the Signal Protocol
// runs it beside the Double Ratchet: both sides take turns to agree on a fresh secret per epoch
// with ML-KEM-768, one side sending an encapsulation key and the other answering with a
// ciphertext, both cut into 32-byte erasure-coded chunks that ride one per message. Each agreed
// secret enters the key chain (chain.hpp), which gives every message a 32-byte key; the session
// mixes that key into the message's Double Ratchet keys.
//
// `State` is what a session record keeps (its field 15, protobuf PqRatchetState, in the
// reference library's layout). `send` and `receive` change the state in place: callers work on a
// copy and keep it only once the whole message has been accepted.
//
// What a peer can make a state hold is bounded: every decoder keeps at most 2N chunks of a
// known payload size, epochs move only as the protocol allows (own epoch, or the next one in
// the one state that expects it), and the key chain bounds its jumps and skipped keys.

#include <optional>

#include "platform/signal/spqr/chain.hpp"
#include "platform/signal/spqr/erasure.hpp"

namespace platform::signal::spqr {

inline constexpr std::uint8_t kVersion1 = 1;

enum class StateKind : std::uint8_t {
  // The side sending the encapsulation key this epoch.
  KeysUnsampled = 1,
  KeysSampled = 2,
  HeaderSent = 3,
  Ct1Received = 4,
  EkSentCt1Received = 5,
  // The side sending the ciphertext.
  NoHeaderReceived = 6,
  HeaderReceived = 7,
  Ct1Sampled = 8,
  EkReceivedCt1Sampled = 9,
  Ct1Acknowledged = 10,
  Ct2Sampled = 11,
};

enum class MessageType : std::uint8_t { None = 0, Hdr = 1, Ek = 2, EkCt1Ack = 3, Ct1Ack = 4, Ct1 = 5, Ct2 = 6 };

struct Authenticator {
  Key root{};
  Key mac{};
  ~Authenticator();
  Authenticator() = default;
  Authenticator(const Authenticator&) = default;
  Authenticator& operator=(const Authenticator&) = default;

  // root = 0, then update(1, auth_key).
  static Authenticator initial(ByteView auth_key);
  void update(std::uint64_t epoch, ByteView key);
  Key header_mac(std::uint64_t epoch, ByteView header) const;
  Key ciphertext_mac(std::uint64_t epoch, ByteView ct1, ByteView ct2) const;
};

struct V1State {
  StateKind kind = StateKind::KeysUnsampled;
  std::uint64_t epoch = 1;
  Authenticator auth;
  Bytes hdr;  // rho || H(ek), 64 bytes
  Bytes ek;   // t-hat, 1152 bytes
  Bytes dk;   // 2400 bytes
  Bytes ct1;  // 960 bytes
  Bytes es;   // the first half of an encapsulation, 2080 bytes
  std::optional<Encoder> encoder;
  std::optional<Decoder> decoder;

  V1State() = default;
  V1State(const V1State&) = default;
  V1State(V1State&&) = default;
  V1State& operator=(const V1State&) = default;
  V1State& operator=(V1State&&) = default;
  ~V1State();
};

struct VersionNegotiation {
  Bytes auth_key;
  Direction direction = Direction::A2B;
  std::uint32_t min_version = kVersion1;
  ChainParams params;
  ~VersionNegotiation();
  VersionNegotiation() = default;
  VersionNegotiation(const VersionNegotiation&) = default;
  VersionNegotiation& operator=(const VersionNegotiation&) = default;
};

struct State {
  std::optional<VersionNegotiation> negotiation;  // until the first message is received
  std::optional<Chain> chain;                     // from the first message sent or received
  std::optional<V1State> v1;

  // A new session's state: the initiator (A2B) starts to send a key, the responder (B2A) waits
  // for it. Both require version 1 of their peer.
  static State initial(ByteView auth_key, Direction direction, ChainParams params = {});
  // An empty byte string is a state without the ratchet (a session that predates it).
  static Expected<State> decode(ByteView bytes);
  Bytes encode() const;
};

// The next message's ratchet bytes and the key that message is keyed with.
struct Sent {
  Bytes message;
  Key key;
};
Expected<Sent> send(State& state);

// Takes a message's ratchet bytes; the key the message is keyed with (none only for the
// placeholder index 0 of epoch 1).
Expected<std::optional<Key>> receive(State& state, ByteView message);

// The wire form of a ratchet message: version 1, epoch and index as varints, the type, and for
// chunk-carrying types the chunk index (varint) and the 32-byte chunk. Bytes after it are ignored.
struct Message {
  std::uint64_t epoch = 0;
  std::uint32_t index = 0;
  MessageType type = MessageType::None;
  std::uint16_t chunk_index = 0;
  Chunk chunk{};
};
Bytes encode_message(const Message& message);
Expected<Message> decode_message(ByteView bytes);

}  // namespace platform::signal::spqr
